include_guard(GLOBAL)
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)

# zinth_embed_shaders(<target> SOURCES <.vert/.frag...> INCLUDE_DIRS <dir...>
#                     [GENERATED_INCLUDES <file...>] OUTPUT_DIR <dir>)
# Compiles each shader to SPIR-V at build time and embeds it as the uint32_t array
# "<name>_<stage>_spv" in the generated header "<name>_<stage>.spv.h". The shaders may include
# the .glsl files of INCLUDE_DIRS and the GENERATED_INCLUDES (outputs of custom commands of the
# same directory), and every one of those is a dependency of each shader. The target is built
# after the headers and sees OUTPUT_DIR on its include path.
function(zinth_embed_shaders target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_DIR" "SOURCES;INCLUDE_DIRS;GENERATED_INCLUDES")
  set(includes ${ARG_GENERATED_INCLUDES})
  set(include_flags)
  foreach(dir ${ARG_INCLUDE_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.glsl)
    list(APPEND includes ${found})
    list(APPEND include_flags -I${dir})
  endforeach()
  foreach(file ${ARG_GENERATED_INCLUDES})
    get_filename_component(dir ${file} DIRECTORY)
    list(APPEND include_flags -I${dir})
  endforeach()
  list(REMOVE_DUPLICATES include_flags)
  file(MAKE_DIRECTORY ${ARG_OUTPUT_DIR})
  set(headers)
  foreach(shader ${ARG_SOURCES})
    get_filename_component(base ${shader} NAME_WE)
    get_filename_component(ext ${shader} LAST_EXT)
    string(SUBSTRING ${ext} 1 -1 stage)
    set(header ${ARG_OUTPUT_DIR}/${base}_${stage}.spv.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.1 --quiet
              ${include_flags}
              --vn ${base}_${stage}_spv -o ${header} ${shader}
      DEPENDS ${shader} ${includes}
      COMMENT "compiling shader ${base}.${stage}")
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_shaders DEPENDS ${headers})
  add_dependencies(${target} ${target}_shaders)
  target_include_directories(${target} PUBLIC ${ARG_OUTPUT_DIR})
endfunction()
