include_guard(GLOBAL)

# The layers a library may include: its own folder and every zinth_* library it links, with
# theirs in turn. Stored per library so that the libraries above can build on it.
function(zinth_layers_of out)
  set(layers)
  foreach(dep ${ARGN})
    if(dep MATCHES "^zinth_(.+)$")
      get_property(below GLOBAL PROPERTY ZINTH_LAYERS_${CMAKE_MATCH_1})
      list(APPEND layers ${CMAKE_MATCH_1} ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES layers)
  set(${out} ${layers} PARENT_SCOPE)
endfunction()

# zinth_check_layers(<target> LAYERS <layer...> FILES <file...>)
# Fails the build of <target> when one of FILES includes "<folder>/..." of an engine folder
# outside LAYERS (the protocol's headers are "zinth/protocol/...").
function(zinth_check_layers target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LAYERS;FILES")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layers-checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYERS=${ARG_LAYERS}" "-DFILES=${ARG_FILES}" -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "checking the includes of ${target} against its layers"
    VERBATIM)
  target_sources(${target} PRIVATE ${stamp})
endfunction()

# zinth_engine_library(<folder> [PUBLIC <lib...>] [PRIVATE <lib...>])
# The static library zinth_<folder> of every source under src/<folder>.
function(zinth_engine_library folder)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "PUBLIC;PRIVATE")
  set(name zinth_${folder})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.hpp)
  add_library(${name} STATIC ${sources} ${headers})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE} zinth_warnings)

  zinth_layers_of(layers ${ARG_PUBLIC} ${ARG_PRIVATE})
  set_property(GLOBAL PROPERTY ZINTH_LAYERS_${folder} ${layers})
  zinth_check_layers(${name} LAYERS ${folder} ${layers} FILES ${sources} ${headers})
endfunction()
