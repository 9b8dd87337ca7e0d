#!/usr/bin/env bash
# Fails when a C++ source of ours is not clang-format clean.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cc' '*.h')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files
echo "format: clean"
