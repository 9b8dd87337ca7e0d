#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

# install_missing [apt-get options...] -- packages...: installs those not installed yet.
install_missing() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}"
}

install_missing -- cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
  libbenchmark-dev libsqlite3-dev sqlite3 libcli11-dev clang-format python3 libpq-dev postgresql \
  libsodium-dev libtomlplusplus-dev chromium chromium-driver python3-selenium

# The Windows build: the MinGW-w64 cross compiler, Wine to run its tests, and GoogleTest's
# sources to build for it. Without recommends, which would bring a desktop; Wine is then
# /usr/lib/wine/wine64, not on PATH.
install_missing --no-install-recommends -- g++-mingw-w64-x86-64-posix wine64 googletest
