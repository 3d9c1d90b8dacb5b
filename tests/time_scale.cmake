# Run by ctest as it reads the tests: sets ZINTH_TEST_TIMEOUT, the seconds of
# ZINTH_TEST_BASE_TIMEOUT stretched by ZINTH_TEST_TIME_SCALE (or its default), the factor by which
# the tests' own waits are stretched too (support/wait.hpp).
set(scale "$ENV{ZINTH_TEST_TIME_SCALE}")
if(scale STREQUAL "")
  set(scale "${ZINTH_TEST_DEFAULT_TIME_SCALE}")
endif()
if(scale MATCHES "^\\.?$" OR NOT scale MATCHES "^([0-9]*)(\\.([0-9]*))?$")
  message(FATAL_ERROR "ZINTH_TEST_TIME_SCALE must be a decimal number above 0, not \"${scale}\"")
endif()
# Integer arithmetic only: the digits without the point, over the power of ten of the fraction.
set(digits "${CMAKE_MATCH_1}${CMAKE_MATCH_3}")
string(LENGTH "${CMAKE_MATCH_3}" places)
string(REGEX REPLACE "^0+" "" digits "${digits}")
if(digits STREQUAL "")
  message(FATAL_ERROR "ZINTH_TEST_TIME_SCALE must be a decimal number above 0, not \"${scale}\"")
endif()
set(power 1)
foreach(place RANGE 1 ${places})
  if(places GREATER 0)
    string(APPEND power 0)
  endif()
endforeach()
math(EXPR ZINTH_TEST_TIMEOUT "(${ZINTH_TEST_BASE_TIMEOUT} * ${digits} + ${power} - 1) / ${power}")
