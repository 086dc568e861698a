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
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  g++ cmake ninja-build pkg-config git
  nettle-dev zlib1g-dev libcli11-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  valgrind hyperfine jq curl procps time openssl iproute2 util-linux gnutls-bin nginx prometheus
  nodejs chromium wrk
  libnghttp2-dev nghttp2-proxy nghttp2-client
  python3-junitparser python3-markdown libxml2-utils unicode-data
  dpkg-dev file man-db groff-base lintian
  podman runc ca-certificates
)
# Debian splits npm from nodejs; other node builds bring their own npm and conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {  # build PRESET [TARGET...]
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- "$@" 2>&1 | tail -n 40
  return "${PIPESTATUS[0]}"
}

demo() {
  build default test_device_login device_login_server
  # The demo's peers share a fresh random secret unless the caller supplies one.
  if [[ -z ${DEVICE_LOGIN_SECRET:-} && -z ${DEVICE_LOGIN_SECRET_FILE:-} ]]; then
    DEVICE_LOGIN_SECRET=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
    export DEVICE_LOGIN_SECRET
  fi
  ./build/device_login_server --port 8080 2>build/device_login_server.log &
  demo_server=$!
  trap 'kill $demo_server 2>/dev/null; wait $demo_server 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q "listening" build/device_login_server.log && break
    if ! kill -0 "$demo_server" 2>/dev/null; then
      echo "the stand-in server did not start:" >&2
      cat build/device_login_server.log >&2
      exit 1
    fi
    sleep 0.05
  done
  ./build/test_device_login
  echo "== server log:"
  cat build/device_login_server.log
}

# stop_on_exit PID...: the processes (a -PGID: the whole group) end when this script does,
# however it ends.
declare -a on_exit_pids=()
stop_on_exit() {
  on_exit_pids+=("$@")
  trap 'kill -- "${on_exit_pids[@]}" 2>/dev/null; wait 2>/dev/null || true' EXIT
}

# in_private_network CMD...: runs CMD in a network namespace of its own with lo up, so that
# 127.0.0.1:8080 there is free whatever listens on the machine's.
in_private_network() {
  local unshare=(unshare --net)
  [[ $(id -u) -eq 0 ]] || unshare=(unshare --user --map-root-user --net)
  "${unshare[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

# A stranger's server on the machine's 127.0.0.1:8080 for the whole test run (the stand-in
# server with a secret of its own): a test that reached it instead of its own peer would fail.
# When 8080 is taken already, that listener plays the part.
start_foreign_listener() {
  if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "== 127.0.0.1:8080 is taken already; the tests run beside that listener"
    return
  fi
  DEVICE_LOGIN_SECRET=a-stranger-s-secret build/device_login_server --port 8080 \
    2>build/foreign_listener.log &
  foreign_listener=$!
  stop_on_exit "$foreign_listener"
  echo "== a foreign server listens on 127.0.0.1:8080 during the tests (pid $foreign_listener)"
}

# build_package: the Debian package of the ci build (CPack; Depends from dpkg-shlibdeps).
# Prints the package's path.
build_package() {
  rm -f build/package/*.deb
  if ! (cd build && cpack -G DEB -B "$PWD/package") >build/cpack.log 2>&1; then
    cat build/cpack.log >&2
    echo "cpack failed" >&2
    return 1
  fi
  ls build/package/*.deb
}

# build_image: the OCI image of the ci build's package (deploy/image/build.sh) in podman's
# storage, and an archive of it that `podman load`, `docker load` and `kind load
# image-archive` take; prints its name, its packages and its sizes.
build_image() {
  local deb image archive
  deb=$(build_package) || return 1
  image=$(deploy/image/build.sh "$deb" build/image) || return 1
  archive=build/image/$(basename "${image%:*}")_${image##*:}.tar
  rm -f "$archive"
  podman save --quiet --format docker-archive -o "$archive" "$image"
  echo "== $image (user 10001, entry point /usr/bin/device_login), from:"
  sed 's/^/  /' build/image/packages.txt
  echo "unpacked $(podman image inspect --format '{{.Size}}' "$image") bytes;" \
    "compressed $(podman save --quiet --format oci-archive "$image" | gzip -9 | wc -c) bytes" \
    "(podman save --format oci-archive | gzip -9 | wc -c)"
  echo "archive: $archive"
}

package_programs=(test_device_login envelope_cipher device_login_server device_login)

# check_package: builds the package, installs it on this machine with dpkg, checks that the
# programs are on PATH with their manual pages, runs the installed client against the installed
# stand-in server in a network namespace of its own (and an https attempt that must load the
# installed TLS module), then removes the package and checks that it is gone. The package is
# removed again whichever step fails; one installed by an earlier run is simply replaced.
check_package() (
  set -euo pipefail
  local started=$SECONDS sudo=() deb name version log
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  fail() {
    echo "== check_package FAILED: $*" >&2
    exit 1
  }
  echo "== Debian package: build, install, run, remove"
  deb=$(build_package) || fail "the package could not be built"
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  echo "$deb"
  dpkg-deb -f "$deb" Depends | sed 's/^/Depends: /'
  # Debian's own package checker; any error or warning fails. No licence has been chosen for
  # the project yet, so the package carries neither a copyright file nor a changelog.
  lintian --fail-on error,warning --suppress-tags no-copyright-file,no-changelog "$deb" \
    2> >(grep -v 'running with root privileges' >&2) || fail "lintian finds the package wanting"

  remove_package() {
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
      echo "== removing $name"
    fi
    "${sudo[@]}" dpkg --purge "$name" >/dev/null 2>&1 || true
  }
  trap 'status=$?; ((status == 0)) || remove_package; exit $status' EXIT
  trap 'exit 130' INT TERM

  # Minimal images keep dpkg from installing manual pages and documentation; not these.
  log=$(mktemp)
  "${sudo[@]}" dpkg --path-include="/usr/share/man/man1/*" \
    --path-include="/usr/share/doc/$name/*" -i "$deb" >"$log" 2>&1 ||
    { cat "$log" >&2; rm -f "$log"; fail "dpkg -i $deb"; }
  rm -f "$log"
  echo "installed $name $version"
  local module
  module=$(dpkg -L "$name" | grep '/libdl_tls\.so$') || fail "the package holds no libdl_tls.so"

  hash -r
  local program page warnings
  for program in "${package_programs[@]}"; do
    type -aP "$program" | grep -qx "/usr/bin/$program" || fail "$program is not on PATH (/usr/bin)"
    page=$(man -w "$program" 2>/dev/null) || fail "man -w $program finds no page"
    [[ $page == "/usr/share/man/man1/$program.1.gz" ]] || fail "man -w $program: $page"
    warnings=$(MANWIDTH=80 man --warnings "$program" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man $program warns: $warnings"
  done
  for program in envelope_cipher device_login_server device_login; do
    [[ $("/usr/bin/$program" --version) == "$program $version" ]] ||
      fail "$program --version does not say $version"
    "/usr/bin/$program" --help >/dev/null || fail "$program --help"
  done
  [[ -f /usr/share/doc/$name/vectors.json ]] || fail "no /usr/share/doc/$name/vectors.json"

  # One login: the installed client against the installed server on 127.0.0.1:8080 of a
  # private network; then device_login over https to the same (plain) port, which must get
  # as far as the TLS handshake with the module the package installed.
  local output
  output=$(DEVICE_LOGIN_SECRET=$(head -c 15 /dev/urandom | base64) in_private_network bash -c '
    server_log=$(mktemp)
    /usr/bin/device_login_server --port 8080 2>"$server_log" &
    server=$!
    for _ in $(seq 100); do
      grep -q listening "$server_log" && break
      sleep 0.05
    done
    /usr/bin/test_device_login
    LD_DEBUG=files /usr/bin/device_login login --url https://127.0.0.1:8080 --insecure --json 2>&1
    kill "$server"
    wait "$server" 2>/dev/null
    echo "== server log:"
    cat "$server_log"
    rm -f "$server_log"
  ' 2>&1) || true
  if ! grep -q '^\[OK\] Token: [0-9a-f]' <<<"$output"; then
    echo "$output" >&2
    fail "the installed test_device_login got no token from the installed device_login_server"
  fi
  grep '^\[OK\] Token: ' <<<"$output"
  if ! grep -qF "file=$module [0];  dynamically loaded by /usr/bin/device_login" <<<"$output" || ! grep -q 'tls: handshake failed.*"error_kind":"tls"' <<<"$output" ||
    grep -q 'TLS support is not available' <<<"$output"; then
    echo "$output" >&2
    fail "the installed device_login did not load the TLS module $module"
  fi
  echo "https: the TLS module was loaded from $module"

  "${sudo[@]}" dpkg -r "$name" >/dev/null || fail "dpkg -r $name"
  hash -r
  for program in "${package_programs[@]}"; do
    [[ ! -e /usr/bin/$program ]] || fail "/usr/bin/$program is left after dpkg -r"
    [[ ! -e /usr/share/man/man1/$program.1.gz ]] || fail "the page of $program is left after dpkg -r"
  done
  [[ ! -e ${module%/*} ]] || fail "${module%/*} is left after dpkg -r"
  [[ ! -e /usr/share/doc/$name ]] || fail "/usr/share/doc/$name is left after dpkg -r"
  "${sudo[@]}" dpkg --purge "$name" >/dev/null 2>&1 || true  # its record too, if any is left
  echo "removed $name; package checked in $((SECONDS - started)) s"
)

# fuzz_gate: builds the libFuzzer targets and runs each over its seeds, then for 20 s, two at
# a time; any finding fails the test command. A planted target with a stale check must fail,
# so that a gate which passes everything is caught too.
fuzz_targets=()
for source in fuzz/*_fuzz.cpp fuzz/planted/*_fuzz.cpp; do fuzz_targets+=("$(basename "$source" .cpp)"); done

fuzz_gate() {
  local started=$SECONDS
  echo "== fuzz targets: seeds, then 20 s each"
  build fuzz "${fuzz_targets[@]}"
  ./fuzz/run_all.sh 20 2 || { echo "== fuzz step FAILED: the finding is named above" >&2; return 1; }
  if ./fuzz/run_all.sh 0 1 stale_check_fuzz >build-fuzz/planted.log; then
    cat build-fuzz/planted.log >&2
    echo "== fuzz step FAILED: the planted stale check passed" >&2
    return 1
  fi
  echo "the planted stale check fails as it must: $(head -n1 build-fuzz/planted.log)"
  echo "== fuzz step done in $((SECONDS - started)) s"
}

# background NAME CMD...: runs CMD at the lowest CPU priority beside what follows (the tests
# mostly wait on sockets and clocks, so the CPU they leave goes to CMD); its output goes to
# build/NAME.log and is shown by await_background.
background() {
  local name=$1; shift
  mkdir -p build
  set -m  # a process group of its own, so that it can be stopped with everything it started
  (renice -n 19 "$BASHPID" >/dev/null && "$@") >"build/$name.log" 2>&1 &
  background_pid[$name]=$!
  set +m
  stop_on_exit "-$!"  # a step that fails ends the test command and what runs beside it
}
declare -A background_pid=()

# await_background NAME: waits for a background step, shows its output, and fails if it did.
await_background() {
  local name=$1 status=0
  wait "${background_pid[$name]}" || status=$?
  cat "build/$name.log"
  return "$status"
}

run_tests() {
  # The lint gate: every tracked C++ source in the project's format, then clang-tidy over
  # every project source of the ci build; a finding fails the test command.
  local started=$SECONDS
  dev/lint.sh format
  build ci
  echo "== ci build done at $((SECONDS - started)) s"
  background tidy dev/lint.sh tidy build
  start_foreign_listener
  (cd build && ctest --output-on-failure -j3)
  echo "== ci tests done at $((SECONDS - started)) s"
  in_private_network dev/memcheck.sh build/test_device_login
  check_package
  await_background tidy
  echo "== clang-tidy done at $((SECONDS - started)) s"
  build asan
  echo "== asan build done at $((SECONDS - started)) s"
  background fuzz-build build fuzz "${fuzz_targets[@]}"
  (cd build-asan && ctest --output-on-failure -j3)
  echo "== asan tests done at $((SECONDS - started)) s"
  await_background fuzz-build
  fuzz_gate
  echo "== test command done in $((SECONDS - started)) s"
}

job=${1:-}
case "$job" in
  demo) install_missing; demo ;;
  test) install_missing; run_tests ;;
  package) install_missing; build ci; build_package ;;
  image) install_missing; build ci; build_image ;;
  bench) install_missing; build default; for b in build/*_bench; do "$b"; done ;;
  fuzz) install_missing; build fuzz; ./fuzz/run_all.sh "${2:-60}" ;;
  *) sed -n '2,11p' "$0"; exit 2 ;;
esac
