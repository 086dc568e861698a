#!/usr/bin/env bash
# Runs the client under valgrind's memcheck on its success paths and on failure paths, each
# against the stand-in server (or none) on 127.0.0.1:8080, and checks for every run:
#   - exit status 0 (memcheck turns an invalid access, a use of uninitialised memory or a
#     definitely or indirectly lost block into exit status 99),
#   - the console outcome line expected of the path, and nothing on standard error.
# Prints each run's ERROR SUMMARY and leak figures; exit status 1 when any run fails the
# checks, 2 when the runs cannot start (no valgrind, port 8080 taken, server missing).
#
#   dev/memcheck.sh [CLIENT]     CLIENT defaults to build/test_device_login
#
# device_login_server and envelope_cipher are taken from CLIENT's directory. Use a release
# build (the sanitizer builds do not run under valgrind). Each run takes a few seconds; the
# valgrind logs stay in <CLIENT's directory>/memcheck/.
set -uo pipefail
client=build/test_device_login
[[ $# -gt 0 ]] && client=$(realpath -- "$1")
cd "$(dirname "$0")/.." || exit 2
bin=$(dirname "$client")
server=$bin/device_login_server
cipher=$bin/envelope_cipher
logs=$bin/memcheck
port=8080
url="http://127.0.0.1:$port/v1/auth/login/device"

for program in "$client" "$server" "$cipher"; do
  if [[ ! -x $program ]]; then
    echo "memcheck: $program is missing; build it first" >&2
    exit 2
  fi
done
valgrind=$(command -v valgrind) || {
  echo "memcheck: valgrind is not installed" >&2
  exit 2
}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "memcheck: something already listens on 127.0.0.1:$port; stop it first" >&2
  exit 2
fi
mkdir -p "$logs"

# The peers' shared secret for these runs only, and a different one for a reply that the
# client must fail to open.
secret=memcheck-secret-0001
other_secret=memcheck-other-00002

server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
trap stop_server EXIT

# start_server NAME ARGS...: the stand-in server, ready once it reports that it listens.
start_server() {
  local name=$1
  shift
  DEVICE_LOGIN_SECRET=$secret "$server" --port "$port" "$@" 2>"$logs/$name.server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "listening" "$logs/$name.server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "memcheck: the stand-in server did not start:" >&2
  cat "$logs/$name.server.log" >&2
  exit 2
}

failed=0

# run NAME PATTERN: the client under memcheck; its last line must match the extended
# regular expression PATTERN.
run() {
  local name=$1 pattern=$2
  local log=$logs/$name.valgrind.log
  env -i DEVICE_LOGIN_SECRET=$secret "$valgrind" --tool=memcheck --leak-check=full \
    --error-exitcode=99 --errors-for-leak-kinds=definite,indirect --log-file="$log" \
    "$client" >"$logs/$name.stdout" 2>"$logs/$name.stderr"
  local status=$?
  local last
  last=$(tail -n 1 "$logs/$name.stdout")
  local verdict=clean
  if ((status != 0)); then
    verdict="exit status $status"
  elif ! grep -qE "$pattern" <<<"$last"; then
    verdict="unexpected outcome"
  elif [[ -s $logs/$name.stderr ]]; then
    verdict="output on standard error"
  fi
  echo "== $name: $verdict"
  echo "   outcome: $last"
  grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|still reachable:|no leaks are possible" \
    "$log" |
    sed -e 's/^==[0-9]*== */   /'
  if [[ $verdict != clean ]]; then
    failed=1
    echo "   (valgrind log: $log)"
  fi
}

run_against() {  # NAME PATTERN SERVER-ARGS...
  local name=$1 pattern=$2
  shift 2
  start_server "$name" "$@"
  run "$name" "$pattern"
  stop_server
}

# Success: a sealed reply opened and its token printed.
run_against success-sealed '^\[OK\] Token: .+' --reply sealed
# Success through two 307 redirects and a gzip-encoded reply.
run_against success-gzip-redirects '^\[OK\] Token: .+' --reply sealed --gzip --redirect 2

# Failure: nobody listens; the exchange fails without a reply.
run no-server "^\[ERROR\] request failed: Post \"$url\": connect 127\.0\.0\.1:$port: connection refused$"

# Failure: the server refuses the login.
run_against refused '^\[FAIL\] 登录失败: code=403 ' --reply refused

# Failure: a sealed reply made with another secret; opening it fails, either at the padding
# or when the garbled plaintext is read.
sealed=$(printf '{"token":"sealed-with-another-secret"}' |
  DEVICE_LOGIN_SECRET=$other_secret "$cipher" seal --time 18d2e5a0b1c2d3e4)
printf '{"code":200,"message":"ok","data":%s}' "$sealed" >"$logs/wrong-secret.reply"
run_against wrong-secret '^\[ERROR\] (decrypt response: UnPadding error|parse decrypted: .+)$' \
  --reply-file "$logs/wrong-secret.reply"

if ((failed)); then
  echo "memcheck: FAILED"
  exit 1
fi
echo "memcheck: every run clean"
