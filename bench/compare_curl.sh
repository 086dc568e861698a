#!/usr/bin/env bash
# One whole login exchange with build/test_device_login and build/device_login login (the same
# exchange, default values) beside curl posting the same body with the same headers, against
# the stand-in server on loopback, in one hyperfine run; the ratio of each median to curl's.
# Then peak memory (maximum resident set, KiB) of each, median of 21 runs.
#   bench/compare_curl.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-500}
port=8080
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}

# curl sends one body again and again, which the replay guard would refuse after the first.
./build/device_login_server --port "$port" --allow-replays 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

# The client's own request body, so that curl sends byte for byte the same envelope.
body=$(mktemp)
./build/test_device_login | sed -n 's/^加密请求体: //p' | head -n1 | tr -d '\n' >"$body"
curl_args=(curl -s -o /dev/null --compressed -X POST
  -H 'Content-Type: application/json' -H 'Login-Type: device' -H 'X-App-Id: test-script'
  --data-binary "@$body" "http://127.0.0.1:$port/v1/auth/login/device")

times=$(mktemp)
hyperfine -N --warmup 20 --runs "$runs" --output=/dev/null --export-json "$times" \
  -n test_device_login ./build/test_device_login \
  -n "device_login login" "./build/device_login login" \
  -n curl "${curl_args[*]}"
jq -r '(.results[] | select(.command == "curl") | .median) as $curl | .results[] |
  "\(.command): median \(.median * 1e6 | floor / 1000) ms (\(.median / $curl * 100 | floor / 100)x curl)"' "$times"

peak() {  # median maximum resident set (KiB) over 21 runs
  for _ in $(seq 21); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; done | sort -n | sed -n 11p
}
echo "peak RSS (KiB, median of 21): test_device_login $(peak ./build/test_device_login)," \
     "device_login login $(peak ./build/device_login login), curl $(peak "${curl_args[@]}")"
rm -f "$body" "$times"
