#!/usr/bin/env python3
"""A line-echo peer on standard input and output, for JSON-RPC over stdio.

  jsonrpc_line_peer.py [STEP]...

Runs the steps, then writes every line it reads back unchanged until its
input ends. A request sent to it therefore comes back as a request to the
sender, whose reply comes back as the reply to its own request: one process
can serve and call itself through a real child. Steps:

  say:TEXT       writes TEXT and a line feed
  big:N          writes one valid JSON-RPC notification line of N bytes
                 (method "big", params a string)
  deep:N         writes a line of N "[" (JSON nested past any sane depth)
  partial:TEXT   writes TEXT without a line feed and exits at once
  silent         reads its input to the end and writes nothing
"""

import sys


def main():
    out = sys.stdout.buffer
    for step in sys.argv[1:]:
        kind, _, arg = step.partition(":")
        if kind == "say":
            out.write(arg.encode() + b"\n")
        elif kind == "big":
            head = b'{"jsonrpc":"2.0","method":"big","params":"'
            tail = b'"}'
            out.write(head + b"x" * (int(arg) - len(head) - len(tail)) + tail + b"\n")
        elif kind == "deep":
            out.write(b"[" * int(arg) + b"\n")
        elif kind == "partial":
            out.write(arg.encode())
            out.flush()
            sys.exit(0)
        elif kind == "silent":
            while sys.stdin.buffer.read(65536):
                pass
            return
        out.flush()
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            return
        out.write(line)
        out.flush()


if __name__ == "__main__":
    main()
