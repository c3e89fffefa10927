#!/usr/bin/env python3
"""A WebSocket server on another stack, for tests of our WebSocket client.

  ws_server.py [--cert PEM --key PEM] [--mode echo|refuse|hang]
               [--status N] [--body TEXT]

Listens on 127.0.0.1 (any free port) and prints the port on the first line
of standard output; then one JSON line per event:

  connect {path, headers, sni}   an opening handshake arrived (sni: the TLS
                                 server name the client sent, or null)
  message {size, text}           a text message (echoed back in echo mode);
                                 text holds at most its first 4096 bytes

Modes: echo answers the upgrade and echoes text messages; refuse answers
every upgrade with --status and the plain-text --body; hang accepts TCP
connections and never answers anything. With --cert and --key the listener
speaks TLS.
"""

import argparse
import socket
import ssl
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wslib


def serve(conn, args, sni_of):
    try:
        if args.mode == "hang":
            while conn.recv(4096):
                pass
            return
        head, rest = wslib.read_head(conn)
        request_line, *header_lines = head.split("\r\n")
        headers = wslib.parse_headers(header_lines)
        wslib.emit("connect", path=request_line.split()[1], headers=headers,
                   sni=sni_of(conn))
        if args.mode == "refuse":
            body = args.body.encode()
            conn.sendall((f"HTTP/1.1 {args.status} Refused\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          f"Content-Length: {len(body)}\r\n"
                          "Connection: close\r\n\r\n").encode() + body)
            return
        accept = wslib.accept_key(headers.get("sec-websocket-key", ""))
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        peer = wslib.Peer(conn, client=False, leftover=rest)
        while True:
            m = peer.read_message()
            if m[0] == "close":
                peer.send(wslib.OP_CLOSE, b"")
                return
            wslib.emit("message", size=len(m[1]), text=wslib.preview(m[1]))
            peer.send(wslib.OP_TEXT if m[0] == "text" else wslib.OP_BINARY, m[1])
    except (EOFError, ConnectionError, OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--mode", default="echo", choices=["echo", "refuse", "hang"])
    ap.add_argument("--status", type=int, default=401)
    ap.add_argument("--body", default="unauthorized")
    args = ap.parse_args()

    names = {}
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

        def remember(sslobj, name, _ctx):
            names[id(sslobj)] = name
        tls.sni_callback = remember

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)

    def sni_of(conn):
        return names.get(id(conn))

    def handshake_then_serve(conn):
        if tls is not None:
            try:
                conn.settimeout(30)
                conn = tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()  # a client that refused our certificate
                return
        serve(conn, args, sni_of)

    while True:
        conn, _ = lsock.accept()
        if args.mode == "hang":
            conn.settimeout(None)
        threading.Thread(target=handshake_then_serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
