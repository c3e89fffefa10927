#!/usr/bin/env python3
"""An HTTP CONNECT proxy that only ever tunnels to this machine.

  connect_proxy.py [--refuse STATUS]

Listens on 127.0.0.1 (any free port) and prints the port on the first line
of standard output. Each CONNECT host:port is tunnelled to 127.0.0.1:port,
whatever the host, so a test can dial a made-up name through it and nothing
reaches the network. Each request is printed as one JSON line:

  connect {target, headers}

With --refuse every CONNECT is answered with that status instead.
"""

import argparse
import socket
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wslib  # noqa: E402


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(conn, refuse):
    try:
        head, rest = wslib.read_head(conn)
        request_line, *header_lines = head.split("\r\n")
        method, target, _ = request_line.split(" ", 2)
        wslib.emit("connect", method=method, target=target,
                   headers=wslib.parse_headers(header_lines))
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if refuse:
            conn.sendall(f"HTTP/1.1 {refuse} Refused\r\nContent-Length: 0\r\n\r\n".encode())
            return
        port = int(target.rsplit(":", 1)[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)
    except (OSError, ValueError, EOFError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--refuse", type=int, default=0)
    args = ap.parse_args()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=handle, args=(conn, args.refuse), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
