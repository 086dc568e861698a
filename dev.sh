#!/usr/bin/env bash
# Project driver. Installs what is missing (Debian 12, as root), builds, and runs a job:
#   ./dev.sh demo    build, start the stand-in server, run the client against it, stop it
#   ./dev.sh test    format check, warnings-as-errors build, clang-tidy, all tests + the client
#                    under memcheck, then the ASan+UBSan (and LeakSanitizer) build + all tests,
#                    then every fuzz target over its seeds and for 20 s
#   ./dev.sh package build the Debian package build/package/device-login-tools_<version>_<arch>.deb
#   ./dev.sh image   build the OCI image device-login-tools:<version> from that package (podman),
#                    and build/image/device-login-tools_<version>.tar to load elsewhere
#   ./dev.sh bench   build and run the benchmarks
#   ./dev.sh fuzz [SECONDS]   build the libFuzzer targets and run each for SECONDS (default 60)
# Each job is a script beside what it works on: dev/install_packages.sh (dev/packages.txt),
# dev/build.sh PRESET, dev/demo.sh, dev/test.sh (the test command's steps),
# deploy/package/build_package.sh and check_package.sh, deploy/image/build_archive.sh,
# fuzz/build.sh, fuzz/gate.sh and fuzz/run_all.sh.
set -euo pipefail
cd "$(dirname "$0")"

job=${1:-}
case "$job" in
  demo) dev/install_packages.sh; dev/demo.sh ;;
  test) dev/install_packages.sh; dev/test.sh ;;
  package) dev/install_packages.sh; dev/build.sh ci; deploy/package/build_package.sh ;;
  image) dev/install_packages.sh; dev/build.sh ci; deploy/image/build_archive.sh ;;
  bench) dev/install_packages.sh; dev/build.sh default; for b in build/*_bench; do "$b"; done ;;
  fuzz) dev/install_packages.sh; dev/build.sh fuzz; ./fuzz/run_all.sh "${2:-60}" ;;
  *) sed -n '2,11p' "$0"; exit 2 ;;
esac
