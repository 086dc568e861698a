#!/usr/bin/env bash
# One whole login exchange over http with build/device_login login beside build/test_device_login
# (the same exchange, the same default values), against the stand-in server on loopback, in one
# benchmark run; then peak memory (maximum resident set, KiB) of each, median of 21 runs, and
# the shared objects that an http run of device_login loads (no TLS library among them).
# Runs in a network namespace of its own when it can make one, so that the server's port 8080
# is its own.
#   bench/compare_login.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${COMPARE_LOGIN_IN_NAMESPACE:-} ]] && unshare --net true 2>/dev/null; then
  exec env COMPARE_LOGIN_IN_NAMESPACE=1 unshare --net "$0" "$@"
fi
if [[ -n ${COMPARE_LOGIN_IN_NAMESPACE:-} ]]; then ip link set lo up; fi
runs=${1:-500}
port=8080
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}

./build/device_login_server --port "$port" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

# Both must obtain a token, or the comparison means nothing.
./build/test_device_login | grep -q '^\[OK\] Token: '
./build/device_login login | grep -q '^\[OK\] Token: '

# The load of a shared machine drifts: the runs go in rounds that alternate the two commands,
# and the medians are taken over every run of every round.
rounds=10
per_round=$(( (runs + rounds - 1) / rounds ))
times=$(mktemp -d)
for round in $(seq "$rounds"); do
  printf 'round %d of %d\r' "$round" "$rounds" >&2
  hyperfine -N --warmup 5 --runs "$per_round" --output=/dev/null --style none \
    --export-json "$times/$round.json" \
    -n test_device_login ./build/test_device_login \
    -n 'device_login login' './build/device_login login' >/dev/null
done
echo >&2
jq -s -r '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  [.[].results[]] | group_by(.command) | map({command: .[0].command,
    times: (map(.times) | add), cpu: (map(.user + .system) | add / length)}) as $all
  | ($all[] | "\(.command): median \(.times | median * 1e6 | floor / 1000) ms over \(.times | length) runs, CPU (user + system) \(.cpu * 1e6 | floor / 1000) ms per run"),
    "ratio of medians (device_login login / test_device_login): \(
      (($all[] | select(.command == "device_login login") | .times | median) /
       ($all[] | select(.command == "test_device_login") | .times | median) * 1000 | floor) / 1000)"
' "$times"/*.json
rm -rf "$times"

peak() {  # median maximum resident set (KiB) over 21 runs
  for _ in $(seq 21); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; done | sort -n | sed -n 11p
}
echo "peak RSS (KiB, median of 21): test_device_login $(peak ./build/test_device_login)," \
     "device_login login $(peak ./build/device_login login)"
echo "shared objects loaded by an http run of device_login login:"
LD_DEBUG=files ./build/device_login login 2>&1 >/dev/null |
  sed -n 's/.*file=\([^ ]*\) \[0\];  needed by.*/  \1/p' | sort -u
if LD_DEBUG=files ./build/device_login login 2>&1 >/dev/null | grep -qiE 'gnutls|libssl'; then
  echo "a TLS library was loaded for an http run" >&2
  exit 1
fi
