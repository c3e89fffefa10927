#!/usr/bin/env python3
"""A scripted runner gateway, for tests of the real velmora-runner.

  fake_gateway.py [--hello accept|refuse|v11|silent] [--version-reply 1.0] [--turn-updates]

Listens on 127.0.0.1 (any free port) and prints the port on the first line
of standard output; then one JSON line per event:

  connect {path, raw_query, query, headers, raw_headers}
                                  an opening handshake arrived; query maps
                                  each name to its list of values, headers
                                  are lower-case with trimmed values,
                                  raw_headers the lines as sent
  hello {id, params}              the runner's "runner/hello" request
  message {message, bytes}        any other JSON-RPC message from the runner,
                                  and its size in bytes as it came
  closed {}                       the runner's connection ended

The hello is answered by --hello: accept (protocol 1.0 and the accepted
capabilities), refuse (a JSON-RPC error), v11 (protocol 1.1) or silent (no
answer at all); --turn-updates makes an accepted hello say the server reads
"turn/updates" lists. Every line on standard input is one command:

  {"send": {...}}       send the object as one text message
  {"raw": "text"}       send the text as it is
  {"close": true}       close the TCP connection without a closing handshake
  {"refuse": 401, "times": N}
                        answer the next N opening handshakes (all later ones
                        when N is left out) with that status and a plain-text
                        body, as a gateway refusing the runner's credential

Only one runner connection is served at a time; later ones replace it.
The fake exits when its standard input closes.
"""

import argparse
import json
import os
import socket
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wslib

ACCEPTED = ["fs.read", "fs.search", "fs.write", "command.run"]

state = {"peer": None, "sock": None, "refuse": None, "refuse_times": None}
lock = threading.Lock()


def hello_reply(mode, msg_id, turn_updates=False):
    if mode == "refuse":
        return {"jsonrpc": "2.0", "id": msg_id,
                "error": {"code": -32600, "message": "runner endpoint: hello refused"}}
    minor = 1 if mode == "v11" else 0
    result = {"protocol": {"major": 1, "minor": minor},
              "heartbeat_interval_seconds": 30,
              "accepted_capabilities": ACCEPTED}
    if turn_updates:
        result["turn_updates"] = True
    return {"jsonrpc": "2.0", "id": msg_id, "result": result}


def serve(conn, args):
    try:
        head, rest = wslib.read_head(conn)
        request_line, *header_lines = head.split("\r\n")
        headers = wslib.parse_headers(header_lines)
        target = request_line.split()[1]
        parsed = urllib.parse.urlsplit(target)
        wslib.emit("connect", path=parsed.path, raw_query=parsed.query,
                   query=urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                   headers=headers, raw_headers=header_lines)
        with lock:
            status = state["refuse"]
            if status is not None and state["refuse_times"] is not None:
                state["refuse_times"] -= 1
                if state["refuse_times"] <= 0:
                    state["refuse"], state["refuse_times"] = None, None
        if status is not None:
            body = b"unauthorized\n" if status == 401 else b"refused\n"
            conn.sendall((f"HTTP/1.1 {status} Refused\r\nContent-Type: text/plain\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
                         + body)
            return
        accept = wslib.accept_key(headers.get("sec-websocket-key", ""))
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        peer = wslib.Peer(conn, client=False, leftover=rest)
        with lock:
            state["peer"], state["sock"] = peer, conn
        while True:
            m = peer.read_message()
            if m[0] == "close":
                return
            msg = json.loads(m[1])
            if isinstance(msg, dict) and msg.get("method") == "runner/hello":
                wslib.emit("hello", id=msg.get("id"), params=msg.get("params"))
                if args.hello != "silent":
                    with lock:
                        reply = hello_reply(args.hello, msg.get("id"), args.turn_updates)
                        peer.send_text(json.dumps(reply))
                continue
            size = len(m[1].encode() if isinstance(m[1], str) else m[1])
            wslib.emit("message", message=msg, bytes=size)
    except (EOFError, ConnectionError, OSError, ValueError):
        pass
    finally:
        wslib.emit("closed")
        try:
            conn.close()
        except OSError:
            pass


def commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if "refuse" in cmd:
            with lock:
                state["refuse"], state["refuse_times"] = int(cmd["refuse"]), cmd.get("times")
            continue
        with lock:
            peer, sock = state["peer"], state["sock"]
        if peer is None:
            continue
        try:
            if "send" in cmd:
                with lock:
                    peer.send_text(json.dumps(cmd["send"]))
            elif "raw" in cmd:
                with lock:
                    peer.send_text(cmd["raw"])
            elif cmd.get("close"):
                sock.shutdown(socket.SHUT_RDWR)
                sock.close()
        except OSError:
            pass
    # Standard input closed: the test that drove us is gone.
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hello", default="accept", choices=["accept", "refuse", "v11", "silent"])
    ap.add_argument("--turn-updates", action="store_true")
    args = ap.parse_args()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)
    threading.Thread(target=commands, daemon=True).start()
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
