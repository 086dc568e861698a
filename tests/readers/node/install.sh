#!/usr/bin/env bash
# Installs the pinned node packages of tests/readers/node into DIR (once): the independent
# HdrHistogram reader that checks our interval logs, and the Kubernetes API models that
# check the manifests under deploy/kubernetes. Needs npm and its registry. Tests that run at
# the same time wait for one another (a lock beside DIR).
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
exec 9>"$dir.lock"
flock 9
# installed.lock: the lock file of the last install that finished.
if cmp -s "$here/package-lock.json" "$dir/installed.lock"; then
  exit 0
fi
rm -f "$dir/installed.lock"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json installed.lock
