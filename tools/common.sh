# shellcheck shell=sh
# Sourced by the scripts in tools/ and bench/: what they share.
#
# Builds and test runs use every core, unless the caller says otherwise.
: "${CMAKE_BUILD_PARALLEL_LEVEL:=$(nproc)}"
: "${CTEST_PARALLEL_LEVEL:=$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# What runs a command as root: nothing for root, sudo for anyone else.
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

# The calling script's name, for its messages.
script=${0##*/}

fail() {
  echo "$script: $*" >&2
  exit 1
}

# apt-get as root, asking nothing, and waiting for another apt or dpkg to
# finish rather than failing.
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# The install-deps groups of the cross builds for ARCH...: a group of its
# own for each but this machine's architecture.
# Usage: cross_groups ARCH...
cross_groups() {
  for arch in "$@"; do
    [ "$arch" = "$(dpkg --print-architecture)" ] || printf ' %s' "$arch"
  done
}

# The files of the tree that the source package holds, each ended by a NUL:
# what git tracks. A script that copies them writes the list to a file
# first, since sh has no pipefail to tell a failed listing from an empty
# tree.
tree_files() {
  git -c core.quotePath=false ls-files -z --cached
}

# The architectures that the packages are built for: this machine's, and
# the device's, arm64, across. Each is native or has an install-deps group.
package_architectures() {
  if [ "$(dpkg --print-architecture)" = arm64 ]; then
    echo arm64
  else
    echo "$(dpkg --print-architecture) arm64"
  fi
}

# Ends the process PID and every process under it, as a script that fails
# must end what it started in the background.
kill_tree() {
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# Prints, from the log of a package build, how many tests ran and passed,
# and how many did not run, by reason, as CTest and GoogleTest say.
# Usage: test_summary PREFIX LOG
test_summary() {
  awk -v prefix="$1" '
    / tests passed, [0-9]+ tests failed out of / { summary = $0 }
    /: Skipped$/ && (getline reason) > 0 {
      sub(/^[0-9]+: /, "", reason); skipped[reason]++ }
    END {
      if (summary != "") printf "%s: %s\n", prefix, summary
      for (reason in skipped)
        printf "%s: not run (%d): %s\n", prefix, skipped[reason], reason }' \
    "$2"
}

# Prints, from the log of a package build, what each test that failed
# printed, as CTest's verbose output numbers it (DEB_BUILD_OPTIONS=terse
# drops that): of a long one, its first and last 100 lines.
# Usage: failed_test_output LOG
failed_test_output() {
  awk '
    FNR == NR {
      if ($0 ~ /^The following tests FAILED:/) listing = 1
      else if (listing && $0 ~ /^\t *[0-9]+ - /) failed[$1 + 0] = 1
      else listing = 0
      next
    }
    match($0, /^[0-9]+: /) {
      number = substr($0, 1, RLENGTH - 2) + 0
      if (number in failed) lines[number, ++count[number]] = $0
    }
    END {
      for (number in count) {
        for (line = 1; line <= count[number]; line++) {
          if (line == 101 && count[number] > 200)
            printf "%d: ... %d lines left out\n", number, count[number] - 200
          if (line <= 100 || line > count[number] - 100)
            print lines[number, line]
        }
      }
    }' "$1" "$1"
}

# Runs a command with its output kept in a log, which is shown only if the
# command fails; the script then fails too, naming the command. The log is
# unlinked at once, so that nothing is left of it however the script ends.
quietly() {
  quietly_log=$(mktemp)
  exec 8> "$quietly_log" 9< "$quietly_log"
  rm -f "$quietly_log"
  if ! "$@" >&8 2>&8 8>&- 9<&-; then
    cat <&9 >&2
    exec 8>&- 9<&-
    fail "failed: $*"
  fi
  exec 8>&- 9<&-
}
