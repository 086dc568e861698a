#!/usr/bin/env bash
# The reply report on a sealed reply whose token is 64 MiB: the client's whole run (reply
# served from loopback by the stand-in server, standard output to /dev/null) beside
# `jq -r .data.data` parsing the same reply body from a file, in one hyperfine run.
# Then peak memory (maximum resident set) of each.
#   bench/compare_jq.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
work=$(mktemp -d)
trap 'kill ${server:-} 2>/dev/null; wait ${server:-} 2>/dev/null; rm -rf "$work"' EXIT

# {"code":200,"message":"ok","data":<envelope sealing {"token":"<64 MiB of base64>"}>}
{
  printf '{"token":"'
  head -c $((48 << 20)) /dev/urandom | base64 -w0
  printf '"}'
} >"$work/plain.json"
./build/envelope_cipher seal <"$work/plain.json" | tr -d '\n' >"$work/envelope.json"
{
  printf '{"code":200,"message":"ok","data":'
  cat "$work/envelope.json"
  printf '}'
} >"$work/body.json"
rm "$work/plain.json" "$work/envelope.json"
echo "reply body: $(stat -c %s "$work/body.json") bytes"

./build/device_login_server --port 8080 --reply-file "$work/body.json" 2>/dev/null &
server=$!
for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.05; done

./build/test_device_login | tail -c 100 | grep -q '^\[OK\] Token: ' || echo "note: the run did not end with a token" >&2

hyperfine -N --warmup 1 --runs "$runs" --output=/dev/null --export-json "$work/times.json" \
  -n test_device_login ./build/test_device_login \
  -n jq "jq -r .data.data $work/body.json"
jq -r '.results[] | "\(.command): median \(.median * 1000 | floor) ms"' "$work/times.json"

peak() {  # median maximum resident set (KiB) over 5 runs
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; done | sort -n | sed -n 3p
}
echo "peak RSS (KiB, median of 5): test_device_login $(peak ./build/test_device_login)," \
     "jq $(peak jq -r .data.data "$work/body.json")"
