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

# apt-get as root, asking nothing.
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@"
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
