#!/usr/bin/env bash
# Builds every libFuzzer target, fuzz/*_fuzz.cpp and the planted fuzz/planted/*_fuzz.cpp, in
# build-fuzz/ (the fuzz preset), and shows the last lines of the build's output.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
for source in fuzz/*_fuzz.cpp fuzz/planted/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
dev/build.sh fuzz "${targets[@]}"
