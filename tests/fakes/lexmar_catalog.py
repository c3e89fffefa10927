#!/usr/bin/env python3
"""A loopback fake of a catalog service's JSON endpoint (the model catalog
and the ACP agent registry).

Any GET outside /_fake/ is a catalog request: it is recorded and answered
from the current setting. With an ETag set and an If-None-Match equal to it
the answer is 304 without a body. Tests drive it over HTTP:

  POST /_fake/set       body: {"status": 200, "body": "...", "etag": "...",
                        "last_modified": "...", "size": n, "hold": true}
                        "size" answers a JSON object of exactly n bytes
                        instead of "body"; "hold" keeps every catalog request
                        waiting until POST /_fake/release (or 60 s);
                        "cut": true announces more bytes than it sends
                        and closes the connection mid-body
  POST /_fake/release   lets held requests go on
  GET  /_fake/requests  [{"path", "headers"}, ...] (header names lower-case)
  POST /_fake/reset     clears the request log

It prints "PORT <n>" on its first line and exits when its standard input
closes. Python 3 standard library only.
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SETTING = {"status": 200, "body": "{}"}
REQUESTS = []
RELEASE = threading.Event()


def sized_body(n):
    head = '{"pad":{"id":"pad","doc":"'
    tail = '"}}'
    return head + "x" * max(0, n - len(head) - len(tail)) + tail


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304 and body:
            self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        if self.path == "/_fake/set":
            with LOCK:
                SETTING.clear()
                SETTING.update(json.loads(data or b"{}"))
                if SETTING.get("hold"):
                    RELEASE.clear()
            return self._send(200, b"{}")
        if self.path == "/_fake/release":
            RELEASE.set()
            return self._send(200, b"{}")
        if self.path == "/_fake/reset":
            with LOCK:
                REQUESTS.clear()
            return self._send(200, b"{}")
        self._send(404)

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                data = json.dumps(REQUESTS).encode()
            return self._send(200, data, {"Content-Type": "application/json"})
        with LOCK:
            REQUESTS.append({"path": self.path,
                             "headers": {k.lower(): v for k, v in self.headers.items()}})
            setting = dict(SETTING)
        if setting.get("hold"):
            RELEASE.wait(60)
        headers = {"Content-Type": "application/json"}
        etag = setting.get("etag", "")
        if etag:
            headers["ETag"] = etag
        if setting.get("last_modified"):
            headers["Last-Modified"] = setting["last_modified"]
        if etag and self.headers.get("If-None-Match") == etag:
            return self._send(304, headers=headers)
        status = setting.get("status", 200)
        if "size" in setting:
            body = sized_body(int(setting["size"])).encode()
        else:
            body = setting.get("body", "").encode()
        try:
            if setting.get("cut"):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body) + 4096))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_connection = True
                return
            self._send(status, body, headers)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    RELEASE.set()
    server.shutdown()


if __name__ == "__main__":
    main()
