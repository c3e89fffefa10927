#!/usr/bin/env python3
"""A loopback stand-in for an audit-log events service.

Listens on 127.0.0.1 (port 0 unless --port is given) and prints the port on
the first line of standard output. Every POST is stored: its path, headers and
body, plus the body parsed as JSON ("json", null when it is not JSON). Posts to
"/audit_logs/events" are answered with --status; other paths with 404.
GET /_events gives everything stored as a JSON array.

  --status N   answer events with status N (default 201)
  --hang       never answer events (the connection stays open)
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_received = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    status = 201
    hang = False

    def log_message(self, *args):
        pass

    def _send(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_events":
            with _lock:
                self._send(200, json.dumps(_received))
        else:
            self._send(404, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "json": parsed,
        }
        with _lock:
            _received.append(record)
        if self.path != "/audit_logs/events":
            self._send(404, "{}")
            return
        if Handler.hang:
            while True:
                time.sleep(3600)
        self._send(Handler.status, json.dumps({"success": Handler.status < 300}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=201)
    parser.add_argument("--hang", action="store_true")
    args = parser.parse_args()
    Handler.status = args.status
    Handler.hang = args.hang
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
