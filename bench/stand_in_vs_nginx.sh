#!/usr/bin/env bash
# Throughput of the stand-in server beside nginx answering a fixed sealed reply, in one run:
# `device_login load --connections 64` (closed loop) against each in turn, the same requests,
# one serving thread each (the server with --threads 1, nginx with one worker process), so
# that the figure compares the servers and not how many cores each took. Runs in a network
# namespace of its own when it can make one, so that port 8080 is its own.
#   bench/stand_in_vs_nginx.sh [SECONDS]      (default 10 s per server)
# Needs nginx and jq; build/ with device_login_server, device_login and envelope_cipher
# (cmake --build --preset ci).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${BENCH_PRIVATE_NET:-} ]]; then
  if unshare --net true 2>/dev/null; then
    exec env BENCH_PRIVATE_NET=1 unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec env BENCH_PRIVATE_NET=1 unshare --user --map-root-user --net \
      bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
fi
seconds=${1:-10}
port=8080
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
source bench/fixed_reply_nginx.sh

# load: the closed-loop run's requests a second and its outcomes, as one JSON line.
load() {
  ./build/device_login load --url "http://127.0.0.1:$port" --connections 64 \
    --duration "$seconds" --json | jq -c '{rate, requests, outcomes, p99_ms: .latency_ms.p99}'
}

./build/device_login_server --port "$port" --threads 1 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
stand_in=$(load)
kill "$server"
wait "$server" 2>/dev/null || true
trap - EXIT

start_nginx
trap stop_nginx EXIT
nginx=$(load)

echo "stand-in server (--threads 1):      $stand_in"
echo "nginx fixed reply (1 worker):       $nginx"
jq -rn --argjson s "$stand_in" --argjson n "$nginx" \
  '"stand-in logins/s over nginx replies/s: \(($s.rate / $n.rate * 100 | round) / 100)x"'
