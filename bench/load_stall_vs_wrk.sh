#!/usr/bin/env bash
# Honest latency under a stall: nginx (fixed sealed reply, one worker) is stopped once for
# one second (SIGSTOP, SIGCONT) 4.5 s into a 10-second run. `device_login load --rate 500`
# (open loop: latency counted from each request's due time) beside wrk's closed loop
# (`wrk -t1 -c16 --latency`), on the same server, one after the other.
#   bench/load_stall_vs_wrk.sh
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-18482}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
source bench/fixed_reply_nginx.sh
start_nginx
work=$(mktemp -d)
trap 'kill -CONT "$nginx_worker" 2>/dev/null; stop_nginx; rm -rf "$work"' EXIT

stall() { sleep 4.5; kill -STOP "$nginx_worker"; sleep 1; kill -CONT "$nginx_worker"; }

stall &
stalling=$!
./build/device_login load --url "http://127.0.0.1:$port" --rate 500 --duration 10 \
  --connections 16 --json --hdr-log "$work/stall.hlog" >"$work/load.json"
wait "$stalling"
jq -r '"device_login load --rate 500: \(.requests) requests, p50 \(.latency_ms.p50) ms, p90 \(.latency_ms.p90) ms, p99 \(.latency_ms.p99) ms, max \(.latency_ms.max) ms"' "$work/load.json"

stall &
stalling=$!
wrk -t1 -c16 -d10s --latency "http://127.0.0.1:$port/v1/auth/login/device" >"$work/wrk.txt"
wait "$stalling"
echo "wrk -t1 -c16 (closed loop): $(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.txt") requests," \
  "p50 $(awk '$1 == "50%" {print $2}' "$work/wrk.txt"), p90 $(awk '$1 == "90%" {print $2}' "$work/wrk.txt")," \
  "p99 $(awk '$1 == "99%" {print $2}' "$work/wrk.txt"), max $(awk '$1 == "Latency" {print $4; exit}' "$work/wrk.txt")"
