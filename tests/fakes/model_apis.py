#!/usr/bin/env python3
"""A loopback fake of the model APIs (chat completions, messages, Gemini).

Every model request, whatever its path, is answered with the next scripted
answer from one FIFO queue, and recorded. Tests script it over HTTP:

  POST /_fake/script    body: one answer object (appended to the queue)
  POST /_fake/reset     empties the queue and the request log, and drops
                        releases no stream has taken yet
  GET  /_fake/requests  [{"method", "path", "query", "headers", "body"}, ...]
                        (header names lower-case)
  GET  /_fake/active    {"streams": n}: streamed answers still being sent
  POST /_fake/release   lets one held stream (see "hold_after") go on: the
                        one waiting, or else the next to reach its hold

An answer object is one of:

  {"status": 401, "headers": {...}, "body": "raw text"}       plain answer
      ("body_base64" for bytes such as a gzip body, "no_content_type": true
      to send no Content-Type, "delay_ms" to wait before answering)
  {"status": 200, "frames": ["data: {...}\\n\\n", ...]}          a stream, one
      HTTP chunk per frame, with optional "delay_ms" (pause before each
      frame), "stall_after": k (after k frames send nothing more and keep the
      connection open until the client leaves, or 60 s), "cut_after": k
      (after k frames drop the connection without ending the body), and
      "coalesce": true (send the frames in large writes, for benchmarks)
      "delay_ms" may be fractional (0.5 paces frames 500 us apart);
      "paced_frames": k pauses only before the first k frames, the later
      ones go out back to back (a burst after a paced part)
      "hold_after": k sends k frames, then waits for POST /_fake/release
      (or 60 s) before the rest, so a client can attach to what the answer
      feeds before the frames it times
      "stamp": "TEXT" replaces every TEXT in a frame by time.monotonic_ns()
      (CLOCK_MONOTONIC, decimal) just before the frame is written, so a
      client on the same machine can time each frame from its send; plain
      digits survive being re-encoded as JSON on the way
      "cache": true keeps a generator's rendering for the next identical
      answer, so a benchmark measures its client, not this fake
  {"no_answer": true}                                           accept the
      request and send nothing until the client leaves (or 60 s)
  {"script": "<name>", ...}                                     a generator
      from SCRIPTS, which turns the object into "frames" (and may set other
      members); the other members of the object are its parameters.

Generators live in SCRIPTS below and in sibling modules named
model_apis_<something>.py that define a SCRIPTS dict of their own.

It prints "PORT <n>" on its first line of output and serves until it is
stopped, so `python3 tests/fakes/model_apis.py &` keeps running in the
background of a shell. With --watch-stdin it also exits when its standard
input closes, which is how a test or benchmark that started it with a pipe
makes sure it never outlives them. Python 3 standard library only.
"""

import base64
import glob
import importlib.util
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
QUEUE = []
REQUESTS = []
ACTIVE = [0]
# One permit per POST /_fake/release, taken by a stream at its hold.
RELEASES = threading.Semaphore(0)


def sse(data, event=None):
    """One event-stream frame; `data` is JSON-encoded unless it is a str."""
    if not isinstance(data, str):
        data = json.dumps(data, separators=(",", ":"))
    head = "event: %s\n" % event if event else ""
    return head + "data: %s\n\n" % data


# ---- chat completions ------------------------------------------------------


def _openai_chunk(params, delta=None, finish=None, usage=None, choices=True, cid=None):
    chunk = {
        "id": cid if cid is not None else params.get("id", "chatcmpl-fake"),
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": params.get("model", "gpt-4o"),
        "choices": [],
    }
    if choices:
        chunk["choices"] = [{"index": 0, "delta": delta or {}, "finish_reason": finish}]
    if usage is not None:
        chunk["usage"] = usage
    return chunk


def openai_chunks(params):
    """Chunks given as JSON objects: {"chunks": [...], "done": true}."""
    frames = [sse(c) for c in params.get("chunks", [])]
    if params.get("done", True):
        frames.append(sse("[DONE]"))
    return {"frames": frames}


def openai_text(params):
    """A reply streamed in pieces.

    tokens: text pieces; reasoning: reasoning_content pieces sent before the
    text; tool_calls: [{"id", "name", "arguments": [pieces]}] streamed as
    fragments by index; usage: {"prompt_tokens", "completion_tokens"} sent in
    a last chunk without choices; finish_reason (default "stop", or
    "tool_calls" when calls are given); keepalive: a keep-alive chunk first.
    """
    frames = []
    if params.get("keepalive"):
        frames.append(sse({"id": "ka-1", "object": "chat.completion.chunk", "model": "keepalive",
                           "choices": []}))
    frames.append(sse(_openai_chunk(params, delta={"role": "assistant", "content": ""})))
    for piece in params.get("reasoning", []):
        frames.append(sse(_openai_chunk(params, delta={"reasoning_content": piece})))
    for piece in params.get("tokens", []):
        frames.append(sse(_openai_chunk(params, delta={"content": piece})))
    for i, call in enumerate(params.get("tool_calls", [])):
        first = {"index": i, "id": call["id"], "type": "function",
                 "function": {"name": call["name"], "arguments": ""}}
        frames.append(sse(_openai_chunk(params, delta={"tool_calls": [first]})))
        for piece in call.get("arguments", []):
            frag = {"index": i, "function": {"arguments": piece}}
            frames.append(sse(_openai_chunk(params, delta={"tool_calls": [frag]})))
    finish = params.get("finish_reason", "tool_calls" if params.get("tool_calls") else "stop")
    frames.append(sse(_openai_chunk(params, finish=finish)))
    if "usage" in params:
        usage = dict(params["usage"])
        usage.setdefault("total_tokens", usage.get("prompt_tokens", 0) + usage.get("completion_tokens", 0))
        frames.append(sse(_openai_chunk(params, usage=usage, choices=False)))
    frames.append(sse("[DONE]"))
    return {"frames": frames}


def openai_tokens(params):
    """`count` one-token chunks as fast as possible, then usage and [DONE]."""
    count = int(params.get("count", 20000))
    frames = [sse(_openai_chunk(params, delta={"content": "tok"})) for _ in range(count)]
    frames.append(sse(_openai_chunk(params, finish="stop")))
    frames.append(sse(_openai_chunk(params, usage={"prompt_tokens": 5, "completion_tokens": count,
                                                  "total_tokens": count + 5}, choices=False)))
    frames.append(sse("[DONE]"))
    return {"frames": frames, "coalesce": True}


SCRIPTS = {
    "openai_chunks": openai_chunks,
    "openai_text": openai_text,
    "openai_tokens": openai_tokens,
}


def _load_sibling_scripts():
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "model_apis_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        SCRIPTS.update(getattr(mod, "SCRIPTS", {}))


# ---- the server ------------------------------------------------------------


RENDERED = {}


def render(answer):
    key = json.dumps(answer, sort_keys=True) if answer.get("cache") else None
    if key is not None and key in RENDERED:
        return RENDERED[key]
    answer = dict(answer)
    name = answer.get("script")
    if key is not None and name in SCRIPTS:
        answer.update(SCRIPTS[name](answer))
        frames = answer["frames"]
        # The whole body once, in large HTTP chunks.
        blocks, buf, size = [], [], 0
        for frame in frames:
            b = frame.encode()
            buf.append(b)
            size += len(b)
            if size >= 64 * 1024:
                blocks.append(b"".join(buf))
                buf, size = [], 0
        if buf:
            blocks.append(b"".join(buf))
        answer["body_chunks"] = b"".join(b"%x\r\n%s\r\n" % (len(b), b) for b in blocks)
        with LOCK:
            RENDERED[key] = answer
        return answer
    if name:
        gen = SCRIPTS.get(name)
        if gen is None:
            return {"status": 500, "body": json.dumps({"error": {"message": "fake: unknown script " + name}})}
        out = gen(answer)
        answer.update(out)
    return answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send_plain(self, status, body, headers=None, content_type="application/json",
                    no_content_type=False):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        if not no_content_type:
            self.send_header("Content-Type", (headers or {}).get("Content-Type", content_type))
        for k, v in (headers or {}).items():
            if k.lower() != "content-type":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def _handle(self, method):
        url = urlsplit(self.path)
        body = self._body()
        if url.path == "/_fake/script":
            with LOCK:
                QUEUE.append(json.loads(body or b"{}"))
            return self._send_plain(200, "{}")
        if url.path == "/_fake/reset":
            with LOCK:
                QUEUE.clear()
                REQUESTS.clear()
            while RELEASES.acquire(blocking=False):
                pass
            return self._send_plain(200, "{}")
        if url.path == "/_fake/release":
            RELEASES.release()
            return self._send_plain(200, "{}")
        if url.path == "/_fake/requests":
            with LOCK:
                data = json.dumps(REQUESTS)
            return self._send_plain(200, data)
        if url.path == "/_fake/active":
            with LOCK:
                data = json.dumps({"streams": ACTIVE[0]})
            return self._send_plain(200, data)
        with LOCK:
            REQUESTS.append({
                "method": method,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            answer = QUEUE.pop(0) if QUEUE else None
        if answer is None:
            return self._send_plain(500, json.dumps({"error": {"message": "fake: no scripted answer"}}))
        if answer.get("no_answer"):
            return self._stall()
        answer = render(answer)
        if "frames" not in answer:
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            body = answer.get("body", "")
            if "body_base64" in answer:
                body = base64.b64decode(answer["body_base64"])
            return self._send_plain(answer.get("status", 200), body, answer.get("headers"),
                                    no_content_type=answer.get("no_content_type", False))
        with LOCK:
            ACTIVE[0] += 1
        try:
            self._stream(answer)
        finally:
            with LOCK:
                ACTIVE[0] -= 1

    def _stream(self, answer):
        self.send_response(answer.get("status", 200))
        headers = answer.get("headers") or {}
        self.send_header("Content-Type", headers.get("Content-Type", "text/event-stream"))
        for k, v in headers.items():
            if k.lower() != "content-type":
                self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        frames = answer["frames"]
        delay = answer.get("delay_ms", 0) / 1000.0
        stall_after = answer.get("stall_after")
        cut_after = answer.get("cut_after")
        paced = answer.get("paced_frames")
        hold_after = answer.get("hold_after")
        stamp = answer.get("stamp")
        try:
            if "body_chunks" in answer:
                self.wfile.write(answer["body_chunks"])
            elif answer.get("coalesce"):
                self._write_coalesced(frames)
            else:
                for i, frame in enumerate(frames):
                    if stall_after is not None and i >= stall_after:
                        return self._stall()
                    if cut_after is not None and i >= cut_after:
                        return self._cut()
                    if hold_after is not None and i == hold_after:
                        RELEASES.acquire(timeout=60)
                    if delay and (paced is None or i < paced):
                        time.sleep(delay)
                    if stamp:
                        frame = frame.replace(stamp, str(time.monotonic_ns()))
                    self._chunk(frame.encode())
                if stall_after is not None:
                    return self._stall()
                if cut_after is not None:
                    return self._cut()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _chunk(self, data):
        if not data:
            return
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _write_coalesced(self, frames):
        buf = []
        size = 0
        for frame in frames:
            b = frame.encode()
            buf.append(b)
            size += len(b)
            if size >= 64 * 1024:
                self._chunk(b"".join(buf))
                buf, size = [], 0
        self._chunk(b"".join(buf))

    def _stall(self):
        # Silent until the client hangs up (readable with nothing to read).
        self.wfile.flush()
        sock = self.connection
        deadline = time.time() + 60
        while time.time() < deadline:
            r, _, _ = select.select([sock], [], [], 0.5)
            if r:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        break
                except OSError:
                    break
        self.close_connection = True

    def _cut(self):
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that closes its connection early (a kept-alive one
        # between requests, or one that stops reading an answer) is normal.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    _load_sibling_scripts()
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    # Only on request: a background job of an interactive shell reading its
    # terminal would be stopped, and one started from a script with no
    # terminal would read end-of-input and exit at once.
    if "--watch-stdin" in sys.argv[1:]:
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
