#!/usr/bin/env bash
# Builds the Debian package of the ci build (build/; CPack, Depends from dpkg-shlibdeps) into
# build/package/ and prints the package's path. cpack's output goes to build/cpack.log and is
# shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -f build/package/*.deb
if ! (cd build && cpack -G DEB -B "$PWD/package") >build/cpack.log 2>&1; then
  cat build/cpack.log >&2
  echo "cpack failed" >&2
  exit 1
fi
ls build/package/*.deb
