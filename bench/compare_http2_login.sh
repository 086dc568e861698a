#!/usr/bin/env bash
# One whole login exchange over HTTP/2 beside HTTP/1.1, through the same nghttpx in front of
# the stand-in server (certificates made here with certtool): h2 by ALPN, --http1.1 over the
# same TLS port, h2c with prior knowledge, and plain HTTP/1.1 straight to the server, in one
# hyperfine run. Runs in a network namespace of its own when it can make one (as root).
#   bench/compare_http2_login.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
source bench/tls_bench_setup.sh

build/device_login_server >/dev/null 2>&1 &
pids+=($!)
/usr/sbin/nghttpx --conf=/dev/null --workers=1 --no-ocsp --frontend=127.0.0.1,8543 \
  --frontend='127.0.0.1,8580;no-tls' --backend=127.0.0.1,8080 --errorlog-file=/dev/null \
  --accesslog-file=/dev/null "$work/server.key" "$work/server.pem" &
pids+=($!)
sleep 1
login="build/device_login login"
hyperfine -N --warmup 5 --runs "$runs" \
  "$login --url https://localhost:8543 --cacert $work/ca.pem" \
  "$login --url https://localhost:8543 --cacert $work/ca.pem --http1.1" \
  "$login --url http://127.0.0.1:8580 --http2-prior-knowledge" \
  "$login --url http://127.0.0.1:8080"
