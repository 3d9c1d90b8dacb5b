# The warning flags of every target: warnings are errors in CI (CI=true) and whenever
# ZINTH_WERROR is on.
option(ZINTH_WERROR "treat compiler warnings as errors" OFF)
if(DEFINED ENV{CI})
  set(ZINTH_WERROR ON)
endif()
add_library(zinth_warnings INTERFACE)
target_compile_options(zinth_warnings INTERFACE -Wall -Wextra $<$<BOOL:${ZINTH_WERROR}>:-Werror>)
