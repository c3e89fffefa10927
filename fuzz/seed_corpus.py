#!/usr/bin/env python3
"""Writes seed inputs for the fuzzing harnesses from the test suite's own
inputs: the string literals of the tests that exercise each parser (HTTP
requests, JSON-RPC messages, golden runner protocol records, SSE streams and
recorded model streams, multipart bodies, paths and patterns, git output),
framed the way each harness reads its input.

Usage: seed_corpus.py OUT_DIR   (then: scripts/fuzz.sh merge BUILD NAME OUT_DIR/NAME)
"""

import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEP = b"\x00\x01"

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"', re.S)
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", '"': b'"', "\\": b"\\",
           "'": b"'", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def unescape(s):
    out = bytearray()
    i = 0
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 >= len(s):
            out += c.encode()
            i += 1
            continue
        e = s[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif e in "01234567" and re.match(r"[0-7]{2,3}", s[i + 1:]):
            m = re.match(r"[0-7]{1,3}", s[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e == "u":
            out += chr(int(s[i + 2:i + 6], 16)).encode("utf-8", "surrogatepass")
            i += 6
        else:
            out += ESCAPES.get(e, e.encode())
            i += 2
    return bytes(out)


def literals(*patterns):
    """Every string literal of the files, adjacent ones joined."""
    out = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            text = open(path, encoding="utf-8").read()
            prev_end, run = -1, None
            for m in LITERAL.finditer(text):
                value = m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))
                if run is not None and text[prev_end:m.start()].strip() == "":
                    run += value
                else:
                    if run is not None:
                        out.append(run)
                    run = value
                prev_end = m.end()
            if run is not None:
                out.append(run)
    return out


def write(out_dir, name, seeds):
    d = os.path.join(out_dir, name)
    os.makedirs(d, exist_ok=True)
    seen = set()
    for i, s in enumerate(seeds):
        if s in seen or len(s) > 16384:
            continue
        seen.add(s)
        with open(os.path.join(d, "seed-%04d" % i), "wb") as f:
            f.write(s)
    return len(seen)


def http_seeds():
    methods = (b"GET ", b"POST ", b"HEAD ", b"PUT ", b"OPTIONS ", b"DELETE ", b"CONNECT ")
    seeds = [s for s in literals("src/base/http/*_test.cc", "src/base/websocket/*_test.cc")
             if s.startswith(methods) and b" HTTP/" in s]
    smuggled = b"GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n"
    body = b"5\r\nhello\r\n0\r\n\r\n"
    # The hostile-request table of the server's tests, with the request
    # smuggled behind each refusal.
    for te in (b"gzip", b"xchunked", b"chunked, gzip", b"gzip, chunked", b"chunked, chunked",
               b",", b"chunked"):
        seeds.append(b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + te + b"\r\n\r\n" +
                     body + smuggled)
    seeds += [
        b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body + smuggled,
        b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
        body + smuggled,
        b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" +
        smuggled,
        b"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
        smuggled,
        b"POST /limited HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + b"x" * 40 + smuggled,
        b"POST /limited/answers HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"20\r\n" + b"y" * 32 + b"\r\n0\r\n\r\n" + smuggled,
        b"POST /stream HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
        b"HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n" + smuggled,
        b"GET http://h/a%20b?x=1 HTTP/1.1\r\nCookie: a=1; b=\"2\"\r\n\r\n" + smuggled,
        b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n"
        b"X-Trailer: t\r\n\r\n" + smuggled,
    ]
    return seeds


def websocket_seeds():
    key = bytes([0x37, 0x5A, 0x11, 0x7E])
    # Mode 0 specs: header byte (fin | opcode index), length, form; payload.
    def frame(h, payload, form=0):
        return bytes([h, len(payload), form]) + payload
    text, cont, ping, pong, close = 0, 1, 2, 3, 4
    return [
        b"\x00" + frame(0x80 | text, b"hello"),
        b"\x00" + frame(text, b"hel") + frame(0x80 | ping, b"") + frame(0x80 | cont, b"lo"),
        b"\x00" + frame(0x80 | text, b"{\"jsonrpc\":\"2.0\",\"method\":\"x\"}") +
        frame(0x80 | close, b"\x03\xe8bye"),
        b"\x00" + frame(0x80 | text, "é€😀".encode()) + frame(0x80 | pong, b"p"),
        b"\x00" + frame(0x80 | text, b"a" * 200, 0x20),
        b"\x01" + bytes([0x81, 0x85]) + key + bytes(c ^ key[i % 4] for i, c in enumerate(b"hello")),
        b"\x02Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
    ]


def jsonrpc_seeds():
    msgs = [s for s in literals("src/base/jsonrpc/*_test.cc", "src/mcp/*_test.cc",
                                "src/providers/acp/*_test.cc", "src/providers/acp/*/*_test.cc")
            if s.lstrip().startswith((b"{", b"[")) and b"jsonrpc" in s]
    seeds = []
    for i in range(0, len(msgs), 3):
        seeds.append(b"\x00" + SEP.join(msgs[i:i + 3]))
        seeds.append(b"\x01" + SEP.join(msgs[i:i + 3]))
    seeds.append(b"\x00" + SEP.join([b'{"jsonrpc":"2.0","id":7,"method":"echo","params":[1]}',
                                     b'{"jsonrpc":"2.0","id":0,"result":{"ok":true}}',
                                     b'[{"jsonrpc":"2.0","id":1,"method":"echo"}]']))
    return seeds


def json_seeds():
    texts = [s for s in literals("src/base/json_test.cc", "src/runnerproto/golden_*_test.cc")
             if s.lstrip()[:1] in (b"{", b"[", b'"') or s.strip() in (b"null", b"true", b"0")]
    return [b"\x3f\xff" + t for t in texts]


def runnerproto_seeds():
    harness = open(os.path.join(ROOT, "fuzz/runnerproto.cc"), encoding="utf-8").read()
    types = re.findall(r"VM_RECORD\((\w+)\),", harness)
    index = {t: i for i, t in enumerate(types)}
    seeds = []
    for path in sorted(glob.glob(os.path.join(ROOT, "src/runnerproto/golden_*_test.cc"))):
        text = open(path, encoding="utf-8").read()
        for m in re.finditer(r'(Golden|Parses|Refuses<(\w+)>)\(\s*"(?:\\.|[^"\\])*",(.*?)R"\((.*?)\)"',
                             text, re.S):
            kind, typed, between, json = m.group(1), m.group(2), m.group(3), m.group(4)
            t = typed
            if t is None:
                tm = re.search(r"\b([A-Z]\w+)\s*\{", between)
                if kind.startswith("Parses"):
                    tm = re.search(r"\b([A-Z]\w+)\s*\{", text[m.end():m.end() + 300])
                t = tm.group(1) if tm else None
            if t in index:
                seeds.append(bytes([index[t]]) + json.encode())
    return seeds


def sse_seeds():
    streams = [s for s in literals("src/base/http/sse/*_test.cc", "src/providers/llm/*_test.cc",
                                   "src/api/turns/*_test.cc")
               if b"data:" in s or b"event:" in s]
    seeds = []
    for s in streams:
        seeds.append(b"\x00\x00\x00\x05\x03" + SEP + s)  # events, cut in pieces
        seeds.append(b"\x00\x01\x00" + SEP + s)  # data lines
        seeds.append(b"\x00\x00\x10\x01" + SEP + s)  # a small line cap
    seeds.append(b"\x01" + SEP.join([b"7", b"token", b"a\r\nb\rc\nd", b"", b"", b"x"]))
    return seeds


def multipart_seeds():
    body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
            b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n"
            b"Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\0\r\n--other\r\n\r\n--XyZ--\r\n")
    types = [s for s in literals("src/base/http/multipart_test.cc", "src/base/http/media_type_test.cc")
             if b"/" in s and len(s) < 200]
    seeds = [b"\x00multipart/form-data; boundary=XyZ" + SEP + b"file" + SEP + body]
    seeds += [b"\x00" + t + SEP + b"file" + SEP + body for t in types]
    seeds.append(b"\x01XyZ" + SEP + b"file" + SEP + b"" + SEP + b"\x03" + b"x.png" + SEP +
                 b"image/png" + SEP + b"\x89PNG\r\n")
    seeds.append(b"\x02text" + SEP + b"plain" + SEP + b"charset" + SEP + "résumé \"q\"".encode())
    return seeds


def paths_seeds():
    lits = literals("src/base/shell_pattern_test.cc", "src/base/strings_test.cc",
                    "src/resources/workspacefs/scoped_fs_test.cc",
                    "src/resources/worktrees/path_text_test.cc")
    lits = [s for s in lits if len(s) < 300 and b"\0\1" not in s]
    seeds = []
    for a, b in zip(lits, lits[1:]):
        for mode in (0, 1, 2):
            seeds.append(bytes([mode]) + a + SEP + b)
    seeds.append(b"\x02" + b"*a" * 40 + b"b" + SEP + b"a" * 200)
    for p in (b"up/x", b"out/new", b"abs/passwd", b"in/f", b"a/sneak/x", b"loop/x",
              b"dangling/x", b"escape/x", b"a/fifo", b"/etc/passwd"):
        seeds.append(b"\x01" + p + SEP + b"a/b/../../" + p)
    return seeds


def git_seeds():
    lits = [s for s in literals("src/resources/workspacegit/*_test.cc",
                                "src/resources/worktrees/*_test.cc")
            if len(s) < 2000]
    seeds = []
    for s in lits:
        seeds.append(b"\x00worktree /velmora-fuzz-root/a/b\nHEAD 0\n" + SEP + s)
        seeds.append(b"\x00" + s + SEP + b"R  \"old name\" -> \"new name\"\n?? x\n")
    seeds.append(b"\x01\x06" + "dir/new é.txt".encode() + SEP + b"old" + SEP + b"\x41")
    seeds.append(b"\x02/src/app" + SEP + SEP + SEP + b"\x00\x03")
    return seeds


def main():
    out = sys.argv[1]
    for name, fn in (("http_request", http_seeds), ("websocket", websocket_seeds),
                     ("jsonrpc", jsonrpc_seeds), ("json", json_seeds),
                     ("runnerproto", runnerproto_seeds), ("sse", sse_seeds),
                     ("multipart", multipart_seeds), ("paths", paths_seeds), ("git", git_seeds)):
        print("%-13s %5d seeds" % (name, write(out, name, fn())))


if __name__ == "__main__":
    main()
