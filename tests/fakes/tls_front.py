#!/usr/bin/env python3
"""A loopback TLS front: terminates TLS and forwards each connection as it is.

  tls_front.py --cert C --key K --target-file F [--watch-stdin]

Listens on 127.0.0.1 (any free port) with the certificate C and key K and
prints the port on the first line of standard output. Each accepted
connection, once its TLS handshake is done, is joined byte for byte to a new
plain TCP connection to 127.0.0.1:<port>, where <port> is read from F at
that moment (so F may be written after the front starts, when the server
behind it announced its port). Nothing is parsed, so WebSocket upgrades and
long-lived streams pass through. A connection that arrives while F holds no
port is closed. With --watch-stdin it exits when standard input closes.
Python 3 standard library only.
"""

import argparse
import os
import select
import socket
import ssl
import sys
import threading


def target_port(path):
    try:
        with open(path, encoding="utf-8") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def pump(tls, plain):
    """Both directions on one thread: an SSL object must not be read and
    written from two threads at once."""
    socks = [tls, plain]
    try:
        while True:
            # Bytes OpenSSL already decrypted do not show up in select.
            ready = [tls] if tls.pending() else select.select(socks, [], [], 60)[0]
            if not ready:
                continue
            if tls in ready:
                data = tls.recv(65536)
                if not data:
                    return
                plain.sendall(data)
            if plain in ready:
                data = plain.recv(65536)
                if not data:
                    return
                tls.sendall(data)
    except (OSError, ssl.SSLError):
        return


def serve(conn, ctx, target_file):
    tls = plain = None
    try:
        conn.settimeout(10)
        tls = ctx.wrap_socket(conn, server_side=True)
        tls.settimeout(None)
        port = target_port(target_file)
        if port <= 0:
            return
        plain = socket.create_connection(("127.0.0.1", port), timeout=10)
        plain.settimeout(None)
        pump(tls, plain)
    except (OSError, ssl.SSLError):
        pass
    finally:
        for s in (plain, tls or conn):
            if s is None:
                continue
            try:
                s.close()
            except OSError:
                pass


def watch_stdin():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--target-file", required=True)
    ap.add_argument("--watch-stdin", action="store_true")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    print(lsock.getsockname()[1], flush=True)
    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve, args=(conn, ctx, args.target_file), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
