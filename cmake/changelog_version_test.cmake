# The version check against changelog heads that Debian and vendors write:
# each row is a version and whether the check must take it, for version
# 1.1.0. Run by CTest: cmake -DSOURCE_DIR=... -DWORK_DIR=... -P this file.
set(rows
  "1.1.0|yes" "1.1.0+b1|yes" "1.1.0+acme1|yes" "1.1.0~bpo12+1|yes"
  "1.1.0~rc1|yes" "1.1.1|no" "1.1.0-1|no" "1x1.0|no" "1.1|no" "1.1.00|no")
set(failed "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 version)
  list(GET fields 1 expected)
  file(WRITE ${WORK_DIR}/changelog
    "orvane-report (${version}) unstable; urgency=medium\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${WORK_DIR}/changelog -DVERSION=1.1.0
      -P ${SOURCE_DIR}/cmake/changelog_version.cmake
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(taken yes)
  else()
    set(taken no)
  endif()
  if(NOT taken STREQUAL expected)
    string(APPEND failed " ${version} (taken: ${taken})")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the version check judged wrongly:${failed}")
endif()
