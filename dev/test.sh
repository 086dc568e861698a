#!/usr/bin/env bash
# The test command's steps, in order: the format check, the warnings-as-errors build (ci
# preset), clang-tidy beside the tests, every test with a foreign server on 127.0.0.1:8080,
# the client under memcheck, the Debian package check, then the ASan+UBSan (and
# LeakSanitizer) build and its tests while the fuzz targets build beside them, and the fuzz
# gate. The first step that fails ends the run and what runs beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

# stop_on_exit PID...: the processes (a -PGID: the whole group) end when this script does,
# however it ends.
declare -a on_exit_pids=()
stop_on_exit() {
  on_exit_pids+=("$@")
  trap 'kill -- "${on_exit_pids[@]}" 2>/dev/null; wait 2>/dev/null || true' EXIT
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

# The lint gate: every tracked C++ source in the project's format, then clang-tidy over
# every project source of the ci build; a finding fails the test command.
started=$SECONDS
dev/lint.sh format
dev/build.sh ci
echo "== ci build done at $((SECONDS - started)) s"
background tidy dev/lint.sh tidy build
start_foreign_listener
(cd build && ctest --output-on-failure -j3)
echo "== ci tests done at $((SECONDS - started)) s"
dev/in_private_network.sh dev/memcheck.sh build/test_device_login
deploy/package/check_package.sh
await_background tidy
echo "== clang-tidy done at $((SECONDS - started)) s"
dev/build.sh asan
echo "== asan build done at $((SECONDS - started)) s"
background fuzz-build fuzz/build.sh
(cd build-asan && ctest --output-on-failure -j3)
echo "== asan tests done at $((SECONDS - started)) s"
await_background fuzz-build
fuzz/gate.sh
echo "== test command done in $((SECONDS - started)) s"
