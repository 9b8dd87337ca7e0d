#!/usr/bin/env bash
# Runs one Windows program under Wine: the CMAKE_CROSSCOMPILING_EMULATOR of the Windows tree,
# so CTest starts each test .exe through here. Uses the prefix of `wine-prefix.sh run`, or
# makes a shared one on first use (see wine-prefix.sh).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/wine-prefix.sh"
wine_ensure
exec "$WINE" "$@"
