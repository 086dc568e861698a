#!/usr/bin/env bash
# CPU time per completed request over HTTP/2: `device_login load --http2-prior-knowledge`
# (every request sealed afresh and its reply opened) beside `h2load` (Debian nghttp2-client)
# posting one fixed sealed body, at the same rate, connections and streams per connection,
# both through the same nghttpx (h2c) in front of the stand-in server (which accepts the
# repeated body with --allow-replays). CPU is the client process's user+system time over
# its completed requests. The two run alternately, ROUNDS times each (default 3), SECONDS
# each (default 10); medians. RATE=0: closed loop for both (each stream's next request as
# soon as its reply is in), which compares the work per request without the timers.
# BATCH=0.01: load sends the requests due within each 10 ms together (--batch-window), as
# h2load's --rps does (its timer fires every 10 ms, or every 1/rps s below 100/s, and sends
# what came due); without BATCH each request goes at its own due time.
# Runs in a network namespace of its own when it can make one.
#   bench/compare_h2load.sh [ROUNDS] [SECONDS]
#   RATE=2000 CONNECTIONS=1 STREAMS=100 BATCH=0.01 bench/compare_h2load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
seconds=${2:-10}
rate=${RATE:-2000}
connections=${CONNECTIONS:-1}
streams=${STREAMS:-100}
batch=${BATCH:-}
source bench/tls_bench_setup.sh

build/device_login_server --allow-replays --log-file /dev/null >/dev/null 2>&1 &
pids+=($!)
/usr/sbin/nghttpx --conf=/dev/null --workers=1 --no-ocsp --frontend='127.0.0.1,8580;no-tls' \
  --backend=127.0.0.1,8080 --errorlog-file=/dev/null --accesslog-file=/dev/null \
  "$work/server.key" "$work/server.pem" &
pids+=($!)
sleep 1
base=http://127.0.0.1:8580

# h2load's fixed body: one sealed envelope, the same size as ours.
printf '{"identifier":"test-device-001","user_agent":"TestDevice/1.0"}' |
  ./build/envelope_cipher seal | tr -d '\n' >"$work/body.json"

cpu() { # user+system seconds of the command, from /usr/bin/time
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >"$work/out" 2>/dev/null
  tail -1 "$work/time" | awk '{print $1 + $2}'
}
per_request() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2 * 1e6}'; }
dl_rate=()
h2_rate=()
if ((rate > 0)); then
  dl_rate=(--rate "$rate")
  [[ -n $batch ]] && dl_rate+=(--batch-window "$batch")
  h2_rate=(--rps "$((rate / connections))")
fi
for _ in $(seq "$rounds"); do
  t=$(cpu ./build/device_login load --url "$base" --http2-prior-knowledge \
    --connections "$connections" --streams "$streams" "${dl_rate[@]}" --duration "$seconds" \
    --json)
  n=$(jq '.requests - .outcomes.deadline' "$work/out")
  ok=$(jq .outcomes.ok "$work/out")
  p99=$(jq .latency_ms.p99 "$work/out")
  echo "device_login $t s $n requests ($ok ok, p99 $p99 ms) $(per_request "$t" "$n") us/request" >&2
  echo "dl $(per_request "$t" "$n") $n" >>"$work/results"
  t=$(cpu h2load --clients "$connections" --max-concurrent-streams "$streams" \
    "${h2_rate[@]}" --duration "$seconds" --data "$work/body.json" \
    -H 'content-type: application/json' -H 'login-type: device' -H 'x-app-id: test-script' \
    -H 'accept-encoding: gzip' "$base/v1/auth/login/device")
  n=$(sed -n 's/^requests: .* \([0-9]*\) done.*/\1/p' "$work/out")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/out")
  echo "h2load       $t s $n requests ($ok 2xx) $(per_request "$t" "$n") us/request" >&2
  echo "h2load $(per_request "$t" "$n") $n" >>"$work/results"
done
median() { grep "^$1 " "$work/results" | awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
dl=$(median dl)
h2=$(median h2load)
echo "CPU per completed request at $( ((rate > 0)) && echo "$rate/s" || echo "closed loop")," \
  "${batch:+load batched every $batch s,}" \
  "$connections connection(s) x $streams streams," \
  "median of $rounds: device_login ${dl} us, h2load ${h2} us;" \
  "ratio $(echo "$dl $h2" | awk '{printf "%.2f", $1 / $2}')"
