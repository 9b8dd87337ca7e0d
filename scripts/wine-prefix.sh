#!/usr/bin/env bash
# A throwaway Wine prefix for running the Windows build's programs and tests.
#
#   wine-prefix.sh run CMD [ARGS...]   make a new prefix, start Wine's server and services,
#                                     run CMD with PROVAR_WINEPREFIX set, then stop and delete
#   wine-prefix.sh port COMn PATH      map a Windows serial port to a Linux device (e.g. a
#                                     pseudo-terminal); the next program started sees it
#   wine-prefix.sh stop                stop the server of the current prefix
#
# scripts/wine-run.sh starts one program in that prefix (CMake's emulator for the Windows tree).
# Without `run` around it, wine-run.sh makes a shared prefix on first use whose server ends by
# itself a minute after the last program.
#
# Starting wineserver and the prefix's services once, detached from any caller's pipes, is what
# makes a program start take ~0.02 s: otherwise each start boots the services again, and they
# keep the caller's stdout open (CTest then waits for them).
#
# This file is also sourced by wine-run.sh for the functions below.
set -euo pipefail

WINE=${WINE:-/usr/lib/wine/wine64}            # not on PATH with --no-install-recommends
# The binary itself: Debian's wineserver wrapper puts its own -p0 before our options.
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install dialogs; no display needed, so none is used.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# The prefix to use: the run's own, else one per user shared by direct `ctest` runs.
wine_prefix_path() {
  echo "${PROVAR_WINEPREFIX:-${TMPDIR:-/tmp}/provar-wine-$(id -u)}"
}

# Starts the server (persisting SECONDS after its last program, or forever when empty) and the
# prefix's services, all with stdio on /dev/null; makes the prefix first when it is new. Does
# nothing but check when the server already runs.
wine_start() {
  local persist=$1 rc=0
  # fd 9 is wine_ensure's lock: a daemon keeping it would block every later caller.
  "$WINESERVER" -p"$persist" </dev/null >/dev/null 2>&1 9>&- || rc=$?
  case $rc in
    0) ;;                 # started now: the services must be started too
    2) [ -e "$WINEPREFIX/.provar-ready" ] && return 0 ;;  # another server holds the prefix
    *) echo "wineserver failed to start (exit $rc)" >&2; return 1 ;;
  esac
  if [ ! -e "$WINEPREFIX/.provar-ready" ]; then
    if ! "$WINE" wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1 9>&-; then
      cat "$WINEPREFIX.boot.log" >&2
      return 1
    fi
    touch "$WINEPREFIX/.provar-ready"
  else
    "$WINE" wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
}

# Makes sure the prefix exists and its server and services run; ~1 ms when they do.
wine_ensure() {
  export WINEPREFIX
  WINEPREFIX=$(wine_prefix_path)
  if [ -n "${PROVAR_WINE_RUN:-}" ]; then
    return 0  # inside `run`: made before the command, the server lives until the run ends
  fi
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    wine_start 60
  ) 9>"$WINEPREFIX.lock"
}

cmd_run() {
  (($#)) || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
  local started
  export PROVAR_WINEPREFIX WINEPREFIX PROVAR_WINE_RUN=1
  PROVAR_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/provar-wine.XXXXXX")
  WINEPREFIX=$PROVAR_WINEPREFIX
  trap 'cmd_stop; rm -rf "$PROVAR_WINEPREFIX" "$PROVAR_WINEPREFIX.boot.log"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  started=$EPOCHREALTIME
  wine_start ""
  awk -v a="$started" -v b="$EPOCHREALTIME" -v p="$WINEPREFIX" \
    'BEGIN { printf "Wine prefix %s ready in %.1f s\n", p, b - a }' >&2
  "$@"
}

cmd_stop() {
  export WINEPREFIX
  WINEPREFIX=$(wine_prefix_path)
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
}

# Wine reads the registry value when its mount manager starts, and programs open the
# dosdevices link; setting both maps the port now and after any restart.
cmd_port() {
  (($# == 2)) || { echo "usage: $0 port COMn PATH" >&2; exit 2; }
  local port=${1^^} path=$2
  [[ $port =~ ^COM[0-9]+$ ]] || { echo "not a serial port name: $port" >&2; exit 2; }
  wine_ensure
  "$WINE" reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "$path" /f </dev/null >/dev/null 2>&1
  ln -sfn "$path" "$WINEPREFIX/dosdevices/${port,,}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sub=${1:-}; shift || true
  case $sub in
    run) cmd_run "$@" ;;
    port) cmd_port "$@" ;;
    stop) cmd_stop ;;
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
fi
