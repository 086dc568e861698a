#!/usr/bin/env bash
# How the HTTP server libraries that Debian ships hold the stand-in server's traffic, each as
# the smallest server answering every request with one fixed reply (bench/server_libraries/):
# libmicrohttpd (epoll, 2 threads), libevent's evhttp (one loop) and cpp-httplib (thread
# pool). Per library: wrk -c16 over kept-open connections, ab -c4 with a new connection per
# request, and one request's wall time while 1,000 idle connections are open.
#   bench/compare_server_libraries.sh [SECONDS]
# Needs libmicrohttpd-dev, libevent-dev, libcpp-httplib-dev, wrk, ab, python3.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-5}
out=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$out"' EXIT
g++ -O2 -std=c++20 server_libraries/microhttpd_fixed_reply.cpp -o "$out/microhttpd" \
  $(pkg-config --cflags --libs libmicrohttpd)
g++ -O2 -std=c++20 server_libraries/evhttp_fixed_reply.cpp -o "$out/evhttp" \
  $(pkg-config --cflags --libs libevent)
g++ -O2 -std=c++20 server_libraries/httplib_fixed_reply.cpp -o "$out/httplib" \
  $(pkg-config --cflags --libs cpp-httplib) -pthread

# The wall time of one request on a new connection, in ms, while the server holds PORT's
# 1,000 idle connections; a request that takes over 30 s counts as 30000.
idle_request() {
  python3 - "$1" <<'PY'
import resource, socket, sys, time
port = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
time.sleep(0.3)
start = time.perf_counter()
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(30)
s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
reply = b""
try:
    while b"}}" not in reply:
        piece = s.recv(4096)
        if not piece: break
        reply += piece
except OSError:
    pass
print("%.1f" % ((time.perf_counter() - start) * 1000))
PY
}

printf '%-12s %14s %14s %22s\n' library "wrk -c16 /s" "ab -c4 /s" "1 request, 1000 idle"
port=18081
for library in microhttpd evhttp httplib; do
  "$out/$library" "$port" &
  sleep 0.3
  keep=$(wrk -t1 -c16 -d"${seconds}s" "http://127.0.0.1:$port/x" | awk '/Requests\/sec/ {print $2}')
  fresh=$(ab -q -c4 -t "$seconds" -n 10000000 "http://127.0.0.1:$port/x" |
    awk '/Requests per second/ {print $4}')
  idle=$(idle_request "$port")
  printf '%-12s %14s %14s %19s ms\n' "$library" "$keep" "$fresh" "$idle"
  kill %1 2>/dev/null || true
  wait 2>/dev/null || true
  port=$((port + 1))
done
