# Sourced by the load benchmarks: starts nginx on 127.0.0.1:$port with one worker process
# that answers every request with a fixed sealed login reply (the token sealed under
# $DEVICE_LOGIN_SECRET), keeping connections open. Sets $nginx_pid (the master),
# $nginx_worker and $nginx_dir; stop_nginx ends it.
start_nginx() {
  nginx_dir=$(mktemp -d)
  local sealed
  sealed=$(printf '{"token":"bench-token-0001"}' | ./build/envelope_cipher seal | tr -d '\n')
  cat >"$nginx_dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $nginx_dir;
  server {
    listen 127.0.0.1:$port reuseport backlog=4096;
    location / {
      default_type application/json;
      return 200 '{"code":200,"message":"ok","data":$sealed}';
    }
  }
}
CONF
  nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" &
  nginx_pid=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
  nginx_worker=$(pgrep -P "$nginx_pid" | head -n1)
}

stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$nginx_dir"
}
