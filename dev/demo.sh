#!/usr/bin/env bash
# The demo: builds the client and the stand-in server (default preset), starts the server on
# port 8080, runs the client against it, shows the server's log and stops the server. The
# peers share DEVICE_LOGIN_SECRET (or DEVICE_LOGIN_SECRET_FILE), a fresh random one if unset.
set -euo pipefail
cd "$(dirname "$0")/.."

dev/build.sh default test_device_login device_login_server
if [[ -z ${DEVICE_LOGIN_SECRET:-} && -z ${DEVICE_LOGIN_SECRET_FILE:-} ]]; then
  DEVICE_LOGIN_SECRET=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
  export DEVICE_LOGIN_SECRET
fi
./build/device_login_server --port 8080 2>build/device_login_server.log &
demo_server=$!
trap 'kill $demo_server 2>/dev/null; wait $demo_server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "listening" build/device_login_server.log && break
  if ! kill -0 "$demo_server" 2>/dev/null; then
    echo "the stand-in server did not start:" >&2
    cat build/device_login_server.log >&2
    exit 1
  fi
  sleep 0.05
done
./build/test_device_login
echo "== server log:"
cat build/device_login_server.log
