#!/usr/bin/env bash
# The reply report on a sealed reply with a big token: the client's whole run (the reply
# served from loopback by the stand-in server) beside `jq -r .data.data` parsing the same
# reply body from a file, both with standard output to a file on tmpfs, in one
# loop of alternating runs; medians of wall time, peak memory (maximum resident set) and
# minor page faults of each.
#   bench/compare_jq.sh [RUNS] [TOKEN_MIB...]      (default: 10 runs, a 64 MiB token)
#   bench/compare_jq.sh 5 1 16 64 256              cost per MiB of token at each size
# Runs in a network namespace of its own, so that its port 8080 meets no other server.
# BUILD=dir takes the binaries from dir instead of ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${COMPARE_JQ_NETNS:-} ]]; then
  exec env COMPARE_JQ_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
runs=${1:-10}
shift || true
sizes=("${@:-64}")
build=${BUILD:-./build}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
work=$(mktemp -d -p /dev/shm compare_jq.XXXXXX)
trap 'kill ${server:-} 2>/dev/null; wait ${server:-} 2>/dev/null; rm -rf "$work"' EXIT

# {"code":200,"message":"ok","data":<envelope sealing {"token":"<MiB of base64>"}>}
makeBody() {
  {
    printf '{"token":"'
    head -c $(($1 * 3 << 18)) /dev/urandom | base64 -w0
    printf '"}'
  } >"$work/plain.json"
  {
    printf '{"code":200,"message":"ok","data":'
    "$build/envelope_cipher" seal <"$work/plain.json" | tr -d '\n'
    printf '}'
  } >"$work/body.json"
  rm "$work/plain.json"
}

# One timed run of a command, standard output to the file on tmpfs: "wall_ms peak_KiB
# minor_faults cpu_ms" (cpu: user + system, steadier than wall time on a busy machine).
timed() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M %R %U %S' -o "$work/rusage" "$@" >"$work/out"
  end=$EPOCHREALTIME
  read -r peakKiB faults user system <"$work/rusage"
  echo "$(((${end/./} - ${start/./}) / 1000)) $peakKiB $faults" \
    "$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", (u + s) * 1000 }')"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-8s %8s %9s %7s %9s %7s %10s %10s %10s %9s %13s\n' token body_MB client_ms jq_ms \
  client/jq ms/MiB client_cpu cpu_ms/MiB client_KiB peak/body faults_c/jq
for mib in "${sizes[@]}"; do
  makeBody "$mib"
  bytes=$(stat -c %s "$work/body.json")
  "$build/device_login_server" --port 8080 --reply-file "$work/body.json" 2>/dev/null &
  server=$!
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.05; done
  "$build/test_device_login" >"$work/out"
  grep -aq '^\[OK\] Token: ' "$work/out" || echo "note: the run did not end with a token" >&2

  # Alternating runs (one warm-up each), so that both sides meet the same machine load.
  : >"$work/client.txt"
  : >"$work/jq.txt"
  for ((i = 0; i <= runs; i++)); do
    c=$(timed "$build/test_device_login")
    j=$(timed jq -r .data.data "$work/body.json")
    ((i == 0)) && continue
    echo "$c" >>"$work/client.txt"
    echo "$j" >>"$work/jq.txt"
    printf '\r%s MiB: run %d of %d' "$mib" "$i" "$runs" >&2
  done
  printf '\r\033[K' >&2
  client=$(cut -d' ' -f1 <"$work/client.txt" | median)
  jqms=$(cut -d' ' -f1 <"$work/jq.txt" | median)
  clientPeak=$(cut -d' ' -f2 <"$work/client.txt" | median)
  clientFaults=$(cut -d' ' -f3 <"$work/client.txt" | median)
  jqFaults=$(cut -d' ' -f3 <"$work/jq.txt" | median)
  clientCpu=$(cut -d' ' -f4 <"$work/client.txt" | median)
  awk -v m="$mib" -v b="$bytes" -v c="$client" -v j="$jqms" -v p="$clientPeak" \
    -v cf="$clientFaults" -v jf="$jqFaults" -v cc="$clientCpu" 'BEGIN {
    printf "%-8s %8.1f %9d %7d %9.2f %7.2f %10d %10.2f %9d %9.2f %13s\n",
      m " MiB", b / 1e6, c, j, c / j, c / m, cc, cc / m, p, p * 1024 / b, cf "/" jf }'
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
done
