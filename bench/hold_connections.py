#!/usr/bin/env python3
"""Holds N connections open to a server on loopback until standard input closes.

    bench/hold_connections.py PORT N [BODIES]

Without BODIES the connections stay idle (nothing sent). With BODIES (one login envelope per
line, as build/seal_logins writes them) each connection first sends one login and reads its
reply, then stays open. Prints "ready <connections> <ok replies>" once all are open.
"""
import resource
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    bodies = open(sys.argv[3]).read().split("\n") if len(sys.argv) > 3 else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held, ok = [], 0
    for i in range(count):
        connection = socket.create_connection(("127.0.0.1", port))
        held.append(connection)
        if bodies is not None:
            body = bodies[i].encode()
            connection.sendall(
                b"POST /v1/auth/login/device HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nLogin-Type: device\r\nX-App-Id: test-script\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            reply = b""
            while b"\r\n\r\n" not in reply or not reply.endswith(b"}"):
                piece = connection.recv(4096)
                if not piece:
                    break
                reply += piece
            ok += reply.startswith(b"HTTP/1.1 200 ")
        if i % 1000 == 999:
            print(f"opened {i + 1}", file=sys.stderr, flush=True)
    print(f"ready {len(held)} {ok}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
