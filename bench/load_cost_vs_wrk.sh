#!/usr/bin/env bash
# CPU time per completed request: `device_login load --connections 32` (one thread, every
# request sealed afresh and its reply opened) beside `wrk -t1 -c32` posting one fixed body,
# both against nginx answering a fixed sealed reply on loopback. The two run alternately,
# ROUNDS times each (default 5), SECONDS each (default 10); medians.
#   bench/load_cost_vs_wrk.sh [ROUNDS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
seconds=${2:-10}
port=${PORT:-18481}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
source bench/fixed_reply_nginx.sh
start_nginx
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT

# wrk's fixed body: one sealed envelope, the same size as ours.
body=$(printf '{"identifier":"test-device-001","user_agent":"TestDevice/1.0"}' |
  ./build/envelope_cipher seal | tr -d '\n')
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Login-Type"] = "device"
wrk.headers["X-App-Id"] = "test-script"
wrk.headers["Accept-Encoding"] = "gzip"
LUA

cpu() {  # user+system seconds of the command, from /usr/bin/time
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >"$work/out" 2>/dev/null
  awk '{print $1 + $2}' "$work/time"
}
for round in $(seq "$rounds"); do
  t=$(cpu ./build/device_login load --url "http://127.0.0.1:$port" --connections 32 --threads 1 \
    --duration "$seconds" --json)
  n=$(jq .requests "$work/out")
  ok=$(jq .outcomes.ok "$work/out")
  echo "device_login $t s $n requests ($ok ok) $(echo "$t $n" | awk '{printf "%.2f", $1 / $2 * 1e6}') us/request" >&2
  echo "dl $(echo "$t $n" | awk '{printf "%.4f", $1 / $2 * 1e6}') $n" >>"$work/results"
  t=$(cpu wrk -t1 -c32 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$port/v1/auth/login/device")
  n=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/out")
  echo "wrk          $t s $n requests $(echo "$t $n" | awk '{printf "%.2f", $1 / $2 * 1e6}') us/request" >&2
  echo "wrk $(echo "$t $n" | awk '{printf "%.4f", $1 / $2 * 1e6}') $n" >>"$work/results"
done
median() { grep "^$1 " "$work/results" | awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mrate() { grep "^$1 " "$work/results" | awk -v s="$seconds" '{print $3 / s}' | sort -n | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]}'; }
dl=$(median dl)
wrk=$(median wrk)
echo "CPU per completed request, median of $rounds: device_login ${dl} us ($(mrate dl)/s)," \
  "wrk ${wrk} us ($(mrate wrk)/s); ratio $(echo "$dl $wrk" | awk '{printf "%.2f", $1 / $2}')"
