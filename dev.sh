#!/usr/bin/env bash
# Project driver. Installs what is missing (Debian 12, as root), builds, and runs a job:
#   ./dev.sh demo    build, start the stand-in server, run the client against it, stop it
#   ./dev.sh test    format check, warnings-as-errors build + all tests + the client under memcheck,
#                    then the ASan+UBSan (and LeakSanitizer) build + all tests
#   ./dev.sh bench   build and run the benchmarks
#   ./dev.sh fuzz [SECONDS]   build the libFuzzer targets and run each for SECONDS (default 60)
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  g++ cmake ninja-build pkg-config git
  nettle-dev zlib1g-dev libmicrohttpd-dev libcli11-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  valgrind hyperfine jq curl procps time openssl iproute2 util-linux gnutls-bin nginx
  nodejs chromium wrk
  python3-junitparser libxml2-utils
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
  trap 'kill $foreign_listener 2>/dev/null; wait $foreign_listener 2>/dev/null || true' EXIT
  echo "== a foreign server listens on 127.0.0.1:8080 during the tests (pid $foreign_listener)"
}

# Every tracked C++ source in the project's format; a finding fails the test command.
check_format() {
  echo "== clang-format check"
  git ls-files '*.cpp' '*.h' ':!:text/case_fold_table.h' | xargs clang-format --dry-run --Werror
}

run_tests() {
  check_format
  build ci
  start_foreign_listener
  (cd build && ctest --output-on-failure -j2)
  in_private_network tools/memcheck.sh build/test_device_login
  build asan
  (cd build-asan && ctest --output-on-failure -j2)
}

job=${1:-}
case "$job" in
  demo) install_missing; demo ;;
  test) install_missing; run_tests ;;
  bench) install_missing; build default; for b in build/*_bench; do "$b"; done ;;
  fuzz) install_missing; build fuzz; ./fuzz/run_all.sh "${2:-60}" ;;
  *) sed -n '2,8p' "$0"; exit 2 ;;
esac
