# changelog_head_matches(HEAD VERSION RESULT): sets RESULT to whether HEAD,
# the first line of a Debian changelog, starts an entry for VERSION, alone
# or followed by a Debian suffix that starts with "+" or "~".
function(changelog_head_matches head version result)
  string(REPLACE "." "\\." pattern ${version})
  if(head MATCHES "^orvane-report \\(${pattern}([+~][^ ()]*)?\\) ")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# check_changelog_version(CHANGELOG VERSION): fails the configuration unless
# the newest entry of the Debian changelog CHANGELOG is for VERSION, as
# changelog_head_matches takes it.
function(check_changelog_version changelog version)
  file(READ ${changelog} text LIMIT 1024)
  string(REGEX REPLACE "\n.*" "" head "${text}")
  changelog_head_matches("${head}" ${version} matches)
  if(NOT matches)
    message(FATAL_ERROR "${changelog} starts \"${head}\"; its newest entry "
      "must be for version ${version}, or for ${version} with a suffix "
      "such as +b1 or ~bpo12+1.")
  endif()
endfunction()
