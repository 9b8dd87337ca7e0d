#!/usr/bin/env bash
# Fails when a source of the station (src/) includes an operating system's header: everything the
# station needs of its system passes through platform/, which is what lets one source build for
# Linux and for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
# POSIX and Linux headers, and Windows ones (matched without regard to case).
pattern='#[[:space:]]*include[[:space:]]*<(unistd|fcntl|poll|termios|dirent|fnmatch|pthread|signal|netdb|pty|sched|syslog|sys/[a-z_/]+|netinet/[a-z_]+|arpa/[a-z_]+|windows|winsock2?|ws2tcpip|winbase|io|direct|process|conio|shlobj|shellapi|iphlpapi|mswsock)\.h>'
if found=$(grep -rniE "$pattern" src --include='*.cc' --include='*.h'); then
  echo "src/ includes operating-system headers (use platform/ instead):" >&2
  echo "$found" >&2
  exit 1
fi
echo "os headers: src/ includes none"
