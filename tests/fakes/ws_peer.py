#!/usr/bin/env python3
"""A scripted WebSocket client, standing in for a peer built on another stack.

  ws_peer.py URL [--header "K: V"]... [--pipeline TEXT]... --script JSON

Connects to the ws:// URL, runs the opening handshake (each --pipeline text
message goes out in the same write as the upgrade request), then
runs the script: a JSON array of steps. Everything it sees is printed on
standard output as one JSON object per line, with an "event" member:

  open {status, headers}      the upgrade was accepted
  refused {status, body}      it was not (the program then ends)
  message {kind, size, text}  a data message (kind "text" or "binary"; text
                              holds at most its first 4096 bytes)
  close {code, reason}        the peer's close frame
  eof                         the peer closed the TCP connection
  done                        the script ended

Steps:
  ["send", TEXT]              one text message
  ["send_binary", TEXT]       one binary message
  ["send_fragments", [T...]]  one text message in several frames
  ["send_fragments_hex", [H...]]  the same with each frame's bytes in hex, so
                              a message need not be valid UTF-8
  ["send_big", N]             one text message of N bytes ("a" repeated)
  ["send_truncated", N, M]    a text frame announcing N bytes, of which only
                              M are sent; then the program ends at once
  ["recv", N]                 reads N data messages and prints them
  ["answer", N]               reads N messages; answers each JSON-RPC request
                              in it with {"echo": params} and the same id
  ["wait_close"]              reads until a close frame or the end of TCP
  ["silent", SECONDS]         reads nothing (so answers no ping) for a while
  ["close", CODE]             sends a close frame
"""

import argparse
import json
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wslib


def read_one(peer):
    """The next message as an event; False once the connection is over."""
    try:
        m = peer.read_message()
    except (EOFError, ConnectionError, OSError):
        wslib.emit("eof")
        return False, None
    if m[0] == "close":
        wslib.emit("close", code=m[1], reason=m[2])
        return False, None
    wslib.emit("message", kind=m[0], size=len(m[1]), text=wslib.preview(m[1]))
    return True, m


def run(peer, steps):
    for step in steps:
        op, args = step[0], step[1:]
        if op == "send":
            peer.send_text(args[0])
        elif op == "send_binary":
            peer.send(wslib.OP_BINARY, args[0].encode())
        elif op == "send_fragments":
            parts = args[0]
            for i, part in enumerate(parts):
                opcode = wslib.OP_TEXT if i == 0 else wslib.OP_CONT
                peer.send(opcode, part.encode(), fin=(i == len(parts) - 1))
        elif op == "send_fragments_hex":
            parts = args[0]
            for i, part in enumerate(parts):
                opcode = wslib.OP_TEXT if i == 0 else wslib.OP_CONT
                peer.send(opcode, bytes.fromhex(part), fin=(i == len(parts) - 1))
        elif op == "send_big":
            try:
                peer.send_text(b"a" * int(args[0]))
            except (ConnectionError, OSError):
                pass  # the peer may close before all of it went out
        elif op == "send_truncated":
            whole = wslib.frame(wslib.OP_TEXT, b"a" * int(args[0]), mask=True)
            head = len(whole) - int(args[0])
            peer.sock.sendall(whole[: head + int(args[1])])
            peer.sock.close()
            wslib.emit("done")
            sys.exit(0)
        elif op == "recv":
            for _ in range(int(args[0])):
                ok, _ = read_one(peer)
                if not ok:
                    return
        elif op == "answer":
            for _ in range(int(args[0])):
                ok, m = read_one(peer)
                if not ok:
                    return
                msg = json.loads(m[1])
                if "method" in msg and "id" in msg:
                    reply = {"jsonrpc": "2.0", "id": msg["id"],
                             "result": {"echo": msg.get("params")}}
                    peer.send_text(json.dumps(reply))
        elif op == "wait_close":
            while True:
                ok, _ = read_one(peer)
                if not ok:
                    break
        elif op == "silent":
            time.sleep(float(args[0]))
        elif op == "close":
            peer.send_close(int(args[0]))
        else:
            raise ValueError("unknown step " + op)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--pipeline", action="append", default=[])
    ap.add_argument("--script", default="[]")
    a = ap.parse_args()
    peer = wslib.connect(a.url, a.header, a.pipeline, open_headers=True)
    run(peer, json.loads(a.script))
    wslib.emit("done")
    peer.sock.close()


if __name__ == "__main__":
    main()
