#!/usr/bin/env bash
# Installs the pinned node packages of tests/node into DIR (once): the independent
# HdrHistogram reader that checks our interval logs. Needs npm and its registry.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
if [[ -f $dir/node_modules/hdr-histogram-js/package.json ]] &&
  cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
mkdir -p "$dir"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
