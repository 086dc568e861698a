#!/usr/bin/env bash
# Builds the OCI image of the ci build's package (deploy/package/build_package.sh, then
# deploy/image/build.sh) in podman's storage, and an archive of it in build/image/ that
# `podman load`, `docker load` and `kind load image-archive` take; prints the image's name,
# the packages it holds and its sizes.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=$(deploy/package/build_package.sh) || exit 1
image=$(deploy/image/build.sh "$deb" build/image) || exit 1
archive=build/image/$(basename "${image%:*}")_${image##*:}.tar
rm -f "$archive"
podman save --quiet --format docker-archive -o "$archive" "$image"
echo "== $image (user 10001, entry point /usr/bin/device_login), from:"
sed 's/^/  /' build/image/packages.txt
echo "unpacked $(podman image inspect --format '{{.Size}}' "$image") bytes;" \
  "compressed $(podman save --quiet --format oci-archive "$image" | gzip -9 | wc -c) bytes" \
  "(podman save --format oci-archive | gzip -9 | wc -c)"
echo "archive: $archive"
