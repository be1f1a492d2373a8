# Fails where the program needs the C++ runtime library: every run would
# load and relocate libstdc++ before it does anything.
# Usage: cmake -DREADELF=... -DPROGRAM=... -P no_cxx_runtime_test.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed: ${result}")
endif()
if(dynamic MATCHES "libstdc\\+\\+")
  message(FATAL_ERROR "${PROGRAM} needs libstdc++:\n${dynamic}")
endif()
