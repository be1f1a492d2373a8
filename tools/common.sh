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

# The files of the tree that the source package holds, each ended by a NUL:
# what git tracks, and what it would track.
tree_files() {
  git -c core.quotePath=false ls-files -z --cached --others --exclude-standard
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

# Runs a command with its output kept in a log, which is shown only if the
# command fails; the script then fails too, naming the command.
quietly() {
  quietly_log=$(mktemp)
  if ! "$@" > "$quietly_log" 2>&1; then
    cat "$quietly_log" >&2
    rm -f "$quietly_log"
    fail "failed: $*"
  fi
  rm -f "$quietly_log"
}
