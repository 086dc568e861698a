#!/usr/bin/env bash
# The stand-in server under load, on loopback, both sides on this machine:
#   1. logins a second over kept-open connections: wrk sending each sealed login once
#      (-c16 and -c64), and `device_login load --connections 64` when it is built;
#   2. logins a second with a new connection per request: ab -c4 (one fixed body, so the
#      server runs with --allow-replays);
#   3. the wall time of test_device_login (median of 21 runs) with 1,000 idle connections
#      open, beside none;
#   4. the server's resident memory, idle, with 10,000 idle connections, and with 10,000
#      connections that each made one login and stay open.
#   bench/server_load.sh [SECONDS]      (default 10 s per load run)
# Needs wrk, ab (apache2-utils), hyperfine, python3; build/ with device_login_server,
# test_device_login and seal_logins (cmake --build --preset ci).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
port=${PORT:-8080}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
url="http://127.0.0.1:$port/v1/auth/login/device"
work=$(mktemp -d)
server=
stop_server() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  server=
}
trap 'stop_server; rm -rf "$work"' EXIT

start_server() {  # ARGS...
  ./build/device_login_server --port "$port" "$@" 2>/dev/null &
  server=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.05; done
  echo "server_load: the server did not start" >&2
  exit 1
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }

# wrk_logins CONNECTIONS: wrk with one thread, every login sealed once beforehand.
wrk_logins() {
  ./build/seal_logins $((60000 * seconds)) >"$work/bodies"
  wrk -t1 -c"$1" -d"${seconds}s" -s bench/unique_logins.lua "$url" -- "$work/bodies" 1 |
    awk '/Requests\/sec/ {rate=$2} /Non-2xx/ {bad=$NF} /Latency/ {lat=$2}
         END {printf "%s logins/s, mean latency %s, refused %s\n", rate, lat, bad+0}'
}

echo "== kept-open connections"
start_server
echo "wrk -c16: $(wrk_logins 16)"
echo "wrk -c64: $(wrk_logins 64)"
if ./build/device_login load --help >/dev/null 2>&1; then
  echo "device_login load --connections 64:"
  ./build/device_login load --url "http://127.0.0.1:$port" --connections 64 \
    --duration "$seconds" --json | jq -c '{requests, rate, outcomes, latency_ms}' || true
fi
stop_server

echo "== a new connection per request (ab -c4, one fixed body)"
start_server --allow-replays
./build/seal_logins 1 | tr -d '\n' >"$work/body"
ab -q -c4 -t "$seconds" -n 10000000 -p "$work/body" -T application/json \
  -H 'Login-Type: device' -H 'X-App-Id: test-script' "$url" |
  awk '/Requests per second/ {print "ab -c4: " $4 " logins/s"} /Non-2xx/ {print "non-2xx: " $3}'
stop_server

echo "== test_device_login with idle connections open (median of 21 runs)"
start_server
login_median() {
  hyperfine -N --warmup 3 --runs 21 --export-json "$work/times" ./build/test_device_login \
    >/dev/null 2>&1
  jq -r '.results[0].median * 1e6 | floor / 1000' "$work/times"
}
echo "no idle connections: $(login_median) ms"
coproc HOLD { python3 bench/hold_connections.py "$port" 1000 2>/dev/null; }
read -r -u "${HOLD[0]}" ready
echo "1,000 idle connections ($ready): $(login_median) ms"
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
stop_server

echo "== resident memory of the server (KiB)"
start_server
sleep 0.2
echo "started: $(rss)"
coproc HOLD { python3 bench/hold_connections.py "$port" 10000 2>/dev/null; }
read -r -u "${HOLD[0]}" ready
sleep 0.5
echo "10,000 idle connections ($ready): $(rss)"
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
./build/seal_logins 10000 >"$work/bodies"
coproc HOLD { python3 bench/hold_connections.py "$port" 10000 "$work/bodies" 2>/dev/null; }
read -r -u "${HOLD[0]}" ready
sleep 0.5
echo "10,000 open connections after one login each ($ready): $(rss)"
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
