#!/bin/sh
# The report as a user might write it instead: a shell loop, with jq doing
# the masking. Prints the same sections, labels and masked documents.
set -u

none='.'
sender='if type == "object" and (.SRTP | type) == "object"
        then .SRTP.SRTPKey = "****" else . end'
receiver='if type == "object" and ((.Sources | type) == "array"
                                 or (.Sources | type) == "object")
          then .Sources |= map_values(
                 if type == "object" and (.SRTP | type) == "object"
                 then .SRTP.SRTPKey = "****" else . end)
          else . end'

# Prints the file's document masked with the filter, if it is a regular
# file holding exactly one JSON object or array.
document() {
  [ -f "$1" ] || return 0
  jq --indent 2 --slurp "if length == 1 and (.[0] | type == \"object\" or type == \"array\")
                         then .[0] | $2 else empty end" < "$1" 2>/dev/null
}

section() {
  printf '\n----- %s -----\n' "$1"
  if [ ! -d "$2" ] || [ ! -r "$2" ] || [ ! -x "$2" ]; then
    printf 'Unable to open folder %s\n' "$2"
    return
  fi
  # Unsorted, as the directory lists them.
  ls -U -A "$2" | while IFS= read -r name; do
    printf '\n%s\n' "$name"
    document "$2/$name" "$3"
  done
}

printf '\n----- Orvane -----\n\nconf.json\n'
document /etc/orvane/conf.json "$none"
section Tempra /etc/orvane/tempra "$none"
section Emitra /etc/orvane/emitra "$sender"
section Intaka /etc/orvane/intaka "$receiver"
section 'Emitra Runtime' /run/emitra "$sender"
section 'Intaka Runtime' /run/intaka "$receiver"
exit 0
