#!/usr/bin/env bash
# One whole login exchange over HTTP/2 beside HTTP/1.1, through the same nghttpx in front of
# the stand-in server (certificates made here with certtool): h2 by ALPN, --http1.1 over the
# same TLS port, h2c with prior knowledge, and plain HTTP/1.1 straight to the server, in one
# hyperfine run. Runs in a network namespace of its own when it can make one (as root).
#   bench/compare_http2_login.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${BENCH_PRIVATE_NET:-} ]] && unshare --net true 2>/dev/null; then
  exec unshare --net env BENCH_PRIVATE_NET=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
runs=${1:-100}
export DEVICE_LOGIN_SECRET=${DEVICE_LOGIN_SECRET:-bench-secret-0123456}
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

certtool --generate-privkey --key-type=ecdsa --outfile "$work/ca.key" 2>/dev/null
printf 'cn = "bench CA"\nca\ncert_signing_key\nexpiration_days = 10\n' >"$work/ca.tmpl"
certtool --generate-self-signed --load-privkey "$work/ca.key" --template "$work/ca.tmpl" \
  --outfile "$work/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile "$work/server.key" 2>/dev/null
printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nexpiration_days = 10\n' \
  >"$work/server.tmpl"
certtool --generate-certificate --load-privkey "$work/server.key" --load-ca-certificate \
  "$work/ca.pem" --load-ca-privkey "$work/ca.key" --template "$work/server.tmpl" \
  --outfile "$work/server.pem" 2>/dev/null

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
