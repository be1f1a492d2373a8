# check_changelog_version(CHANGELOG VERSION): fails the configuration unless
# the newest entry of the Debian changelog CHANGELOG is for VERSION, alone or
# followed by a Debian suffix that starts with "+" or "~".
#
# Run as a script, it checks the changelog CHANGELOG against VERSION:
#   cmake -DCHANGELOG=FILE -DVERSION=1.1.0 -P cmake/changelog_version.cmake
function(check_changelog_version changelog version)
  file(STRINGS ${changelog} head LIMIT_COUNT 1)
  string(REPLACE "." "\\." pattern ${version})
  if(NOT head MATCHES "^orvane-report \\(${pattern}([+~][^ ()]*)?\\) ")
    message(FATAL_ERROR "${changelog} starts \"${head}\"; its newest entry "
      "must be for version ${version}, or for ${version} with a suffix "
      "such as +b1 or ~bpo12+1.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  check_changelog_version(${CHANGELOG} ${VERSION})
endif()
