#!/usr/bin/env bash
# Configures and builds a CMake preset (CMakePresets.json), all of it or the TARGETs given, and
# shows the last 40 lines of the build's output; fails when the build does.
#   dev/build.sh PRESET [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: dev/build.sh PRESET [TARGET...]}
shift
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- "$@" 2>&1 | tail -n 40
exit "${PIPESTATUS[0]}"
