# Fails where the program needs the C++ runtime library: every run would
# load and relocate libstdc++ before it does anything. The library's name
# stands in the program only as what its dynamic section needs; read from
# the file itself, so that no binutils of the program's architecture is
# needed where the suite runs.
# Usage: cmake -DPROGRAM=... -P no_cxx_runtime_test.cmake
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()
file(STRINGS "${PROGRAM}" needed REGEX "^libstdc\\+\\+\\.so(\\.[0-9]+)*$")
if(needed)
  message(FATAL_ERROR "${PROGRAM} needs ${needed}")
endif()
