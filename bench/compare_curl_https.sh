#!/usr/bin/env bash
# One whole login exchange over https: build/device_login login --cacert beside curl --cacert
# posting the same body with the same headers, through nginx (TLS, certificates made here
# with certtool) in front of the stand-in server, in one hyperfine run; medians. Runs in a
# network namespace of its own when it can make one (as root), so its ports are its own.
#   bench/compare_curl_https.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
source bench/tls_bench_setup.sh

cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;
    location / { proxy_pass http://127.0.0.1:8080; }
  }
}
CONF
./build/device_login_server --port 8080 2>/dev/null &
pids+=($!)
/usr/sbin/nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
for port in 8080 8443; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
done

url=https://127.0.0.1:8443
# The client's own request body, so that curl sends byte for byte the same envelope.
./build/device_login login --url "$url" --cacert "$work/ca.pem" |
  sed -n 's/^加密请求体: //p' | head -n1 | tr -d '\n' >"$work/body.json"
curl_args=(curl -s -o /dev/null --compressed -X POST --cacert "$work/ca.pem"
  -H 'Content-Type: application/json' -H 'Login-Type: device' -H 'X-App-Id: test-script'
  --data-binary "@$work/body.json" "$url/v1/auth/login/device")

hyperfine -N --warmup 10 --runs "$runs" --output=/dev/null --export-json "$work/times.json" \
  -n "device_login login --cacert" "./build/device_login login --url $url --cacert $work/ca.pem" \
  -n "curl --cacert" "${curl_args[*]}"
jq -r '(.results[] | select(.command == "curl --cacert") | .median) as $curl | .results[] |
  "\(.command): median \(.median * 1e6 | floor / 1000) ms (\(.median / $curl * 100 | floor / 100)x curl)"' \
  "$work/times.json"
