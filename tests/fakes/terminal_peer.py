#!/usr/bin/env python3
"""A scripted terminal client on the WebSocket stack of wslib.py.

  terminal_peer.py URL [--header "K: V"]... --script JSON

Opens the socket (emits "open", or "refused" {status, body} and ends), runs
the script's steps and prints one JSON object per line:

  saw {found, bytes, frames, head}  after "until" (head: the first 4096
                                    bytes read by that step, as text)
  drained {bytes, frames, sizes, tail}  after "drain" (sizes: every frame's
                                    size; tail: the last 200 bytes as text)
  close {code, reason}              the server's close frame
  eof                               the connection ended without one
  done                              the script ended

Steps:
  ["input", TEXT]           a text frame {"type":"input","data":TEXT}
  ["raw", TEXT]             a binary frame of TEXT's bytes
  ["text", TEXT]            a text frame as given
  ["big_binary", N]         a binary frame of N bytes
  ["until", TEXT, SECONDS]  reads output until TEXT has appeared in it
  ["drain", SECONDS]        reads output until none came for SECONDS
  ["silent", SECONDS]       reads nothing for a while
  ["hold"]                  reads nothing until a line comes on standard
                            input (the test's signal), or standard input ends
  ["end", SECONDS]          reads until the close frame or the end
"""

import argparse
import json
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import wslib


class Ended(Exception):
    pass


def read(peer, timeout):
    """The next data message's bytes; None on a quiet timeout; Ended (with
    its event emitted) when the connection is over."""
    peer.sock.settimeout(timeout)
    try:
        m = peer.read_message()
    except socket.timeout:
        return None
    except (EOFError, ConnectionError, OSError):
        wslib.emit("eof")
        raise Ended()
    if m[0] == "close":
        wslib.emit("close", code=m[1], reason=m[2])
        raise Ended()
    return m[1]


def run(peer, steps):
    for step in steps:
        op, args = step[0], step[1:]
        if op == "input":
            peer.send_text(json.dumps({"type": "input", "data": args[0]}))
        elif op == "raw":
            peer.send(wslib.OP_BINARY, args[0].encode())
        elif op == "text":
            peer.send_text(args[0])
        elif op == "big_binary":
            try:
                peer.send(wslib.OP_BINARY, b"b" * int(args[0]))
            except (ConnectionError, OSError):
                pass
        elif op == "until":
            want, deadline = args[0].encode(), time.time() + float(args[1])
            seen, head, total, frames, found = b"", b"", 0, 0, False
            while time.time() < deadline:
                data = read(peer, max(0.05, deadline - time.time()))
                if data is None:
                    continue
                total += len(data)
                frames += 1
                if len(head) < 4096:
                    head = (head + data)[:4096]
                seen = (seen + data)[-(len(want) + 65536):]
                if want in seen:
                    found = True
                    break
            wslib.emit("saw", found=found, bytes=total, frames=frames,
                       head=head.decode("utf-8", "replace"))
        elif op == "drain":
            quiet = float(args[0])
            total, sizes, tail = 0, [], b""
            while True:
                data = read(peer, quiet)
                if data is None:
                    break
                total += len(data)
                sizes.append(len(data))
                tail = (tail + data)[-200:]
            wslib.emit("drained", bytes=total, frames=len(sizes), sizes=sizes,
                       tail=tail.decode("utf-8", "replace"))
        elif op == "silent":
            time.sleep(float(args[0]))
        elif op == "hold":
            sys.stdin.readline()
        elif op == "end":
            deadline = time.time() + float(args[0])
            while time.time() < deadline:
                read(peer, max(0.05, deadline - time.time()))
            wslib.emit("timeout")
        else:
            raise ValueError("unknown step " + op)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--script", default="[]")
    a = ap.parse_args()
    peer = wslib.connect(a.url, a.header)
    try:
        run(peer, json.loads(a.script))
    except Ended:
        pass
    wslib.emit("done")
    peer.sock.close()


if __name__ == "__main__":
    main()
