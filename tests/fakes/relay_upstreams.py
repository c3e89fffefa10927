#!/usr/bin/env python3
"""A loopback stand-in for the outside services the server relays to.

Serves, on 127.0.0.1 (port 0 unless --port is given; "PORT <n>" is printed
on the first line of standard output; with --watch-stdin it exits when its
standard input closes, so it never outlives the test that piped it):
  GET  /_changelog/index.json, /_changelog/latest.json, /_changelog/<v>.json
       a release site: a built-in sample of two releases, or the *.json files
       of --changelog-dir (relative paths under it, e.g. _changelog/index.json)
  POST /feedback         a feedback endpoint: {"id": "fb-<n>"}
  POST /track, /engage   an analytics service: "1"
  GET  /icons/<name>     icon files: agent.svg (SVG), agent.png (PNG),
                         big.svg (600 KiB), page.html (HTML)
Every request but the control ones is recorded; GET /_requests gives them all
as a JSON array of {method, path, headers, body}.
POST /_status with {"path": P, "status": N, "body": B, "headers": {..}}
makes every later request of path P (without its query) answer so; a status
of 0 removes the setting.
"""

import argparse
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_requests = []
_overrides = {}
_files = {}
_feedback_count = [0]

_SAMPLE_INDEX = {
    "updated_at": "2026-02-17T10:00:00Z",
    "latest": "v2026.0217.0003+a1b2",
    "entries": [
        {"version": "v2026.0217.0003+a1b2", "date": "2026-02-17",
         "summary": "Faster start", "json_path": "_changelog/v2026.0217.0003+a1b2.json"},
        {"version": "v1.2.0", "date": "2026-01-05", "summary": "First release",
         "sections": [{"title": "Added", "items": ["Chats"]}]},
    ],
}
_SAMPLE_DETAIL = {
    "v2026.0217.0003+a1b2": {"version": "v2026.0217.0003+a1b2", "date": "2026-02-17",
                             "body_markdown": "# Faster start\n",
                             "sections": [{"title": "Changed", "items": ["Start-up"]}]},
    "v1.2.0": {"version": "v1.2.0", "date": "2026-01-05", "body_markdown": "# First\n"},
}

_PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                     "1f15c4890000000d49444154789c6360000002000154a24f5f0000000049454e44ae426082")
_SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>'


def _sample_files():
    files = {"_changelog/index.json": json.dumps(_SAMPLE_INDEX).encode(),
             "_changelog/latest.json": json.dumps(
                 {"version": "v2026.0217.0003+a1b2", "body_markdown": ""}).encode()}
    for version, detail in _SAMPLE_DETAIL.items():
        files["_changelog/%s.json" % version] = json.dumps(detail).encode()
    return files


def _dir_files(root):
    files = {}
    for base, _dirs, names in os.walk(root):
        for name in names:
            full = os.path.join(base, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, root).replace(os.sep, "/")] = f.read()
    return files


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self, method):
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        body = self._body()
        if path == "/_requests" and method == "GET":
            with _lock:
                self._send(200, json.dumps(_requests))
            return
        if path == "/_status" and method == "POST":
            spec = json.loads(body or b"{}")
            with _lock:
                if int(spec.get("status", 0)) == 0:
                    _overrides.pop(spec.get("path"), None)
                else:
                    _overrides[spec["path"]] = spec
            self._send(200, "{}")
            return
        with _lock:
            _requests.append({"method": method, "path": self.path,
                              "headers": {k: v for k, v in self.headers.items()},
                              "body": body.decode("utf-8", "replace")})
            override = _overrides.get(path)
        if override:
            self._send(int(override["status"]), override.get("body", ""),
                       override.get("content_type", "application/json"),
                       override.get("headers"))
            return
        if method == "GET" and path.startswith("/_changelog/"):
            data = _files.get(path[1:])
            if data is None:
                self._send(404, '{"error":"not found"}')
            else:
                self._send(200, data)
            return
        if method == "GET" and path.startswith("/icons/"):
            name = path[len("/icons/"):]
            if name == "agent.svg":
                self._send(200, _SVG, "image/svg+xml")
            elif name == "agent.png":
                self._send(200, _PNG, "image/png")
            elif name == "big.svg":
                self._send(200, b"<svg " + b" " * (600 << 10) + b"/>", "image/svg+xml")
            elif name == "page.html":
                self._send(200, b"<html><script>alert(1)</script></html>", "text/html")
            elif name == "redirect.svg":
                self._send(302, b"", "text/plain", {"Location": "/icons/agent.svg"})
            else:
                self._send(404, "{}")
            return
        if method == "POST" and path == "/feedback":
            with _lock:
                _feedback_count[0] += 1
                n = _feedback_count[0]
            self._send(200, json.dumps({"id": "fb-%d" % n}))
            return
        if method == "POST" and path in ("/track", "/engage"):
            self._send(200, "1", "text/plain")
            return
        self._send(404, "{}")

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")


def _watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--changelog-dir", default="")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()
    _files.update(_dir_files(args.changelog_dir) if args.changelog_dir else _sample_files())
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    if args.watch_stdin:
        threading.Thread(target=_watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
