# The version check against changelog heads that Debian and vendors write:
# each row is a version and whether the check must take it, for version
# 1.1.0. Run by CTest: cmake -DSOURCE_DIR=... -P this file.
include(${SOURCE_DIR}/cmake/changelog_version.cmake)
set(rows
  "1.1.0|TRUE" "1.1.0+b1|TRUE" "1.1.0+acme1|TRUE" "1.1.0~bpo12+1|TRUE"
  "1.1.0~rc1|TRUE" "1.1.1|FALSE" "1.1.0-1|FALSE" "1x1.0|FALSE" "1.1|FALSE"
  "1.1.00|FALSE")
set(failed "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 version)
  list(GET fields 1 expected)
  changelog_head_matches(
    "orvane-report (${version}) unstable; urgency=medium" 1.1.0 taken)
  if(NOT taken STREQUAL expected)
    string(APPEND failed " ${version} (taken: ${taken})")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the version check judged wrongly:${failed}")
endif()
