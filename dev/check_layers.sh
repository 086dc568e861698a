#!/usr/bin/env bash
# Fails when a general facility includes a header of a layer above its own.
# Layers, lowest first: base, sys, text, stats, net. Programs (scripts/, tools/) may include any.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
layers=(base sys text stats net)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  layer=${layers[i]}
  allowed=$(IFS='|'; echo "${layers[*]:0:i+1}")
  while IFS= read -r hit; do
    echo "layer violation: $hit (a $layer file may include only from: ${allowed//|/, })" >&2
    status=1
  done < <(grep -nE '^#include "' "$layer"/*.h "$layer"/*.cpp 2>/dev/null |
    grep -vE "#include \"($allowed)/" || true)
done
exit "$status"
