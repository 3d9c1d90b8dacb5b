# The warning flags of every target: warnings are errors in CI (CI=true) and whenever
# ZINTH_WERROR is on.
option(ZINTH_WERROR "treat compiler warnings as errors" OFF)
if(DEFINED ENV{CI})
  set(ZINTH_WERROR ON)
endif()
add_library(zinth_warnings INTERFACE)
target_compile_options(zinth_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ZINTH_WERROR}>:-Werror>)
# Clang (the fuzz build) reports inside GCC 12's standard library, whose std::stable_sort
# calls std::get_temporary_buffer, deprecated in C++23.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(zinth_warnings INTERFACE -Wno-deprecated-declarations)
endif()
