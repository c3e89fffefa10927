#!/usr/bin/env python3
"""A loopback stand-in for an error-report ingest service.

Listens on 127.0.0.1 (port 0 unless --port is given) and prints the port on
the first line of standard output. Every POST to a path ending in
"/envelope/" is stored: its path, headers and body, plus the event item parsed
from the envelope. GET /_events gives everything stored as a JSON array.

  --status N   answer envelopes with status N (default 200)
  --hang       never answer envelopes (the connection stays open)
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_received = []


def _parse_envelope(body):
    lines = body.split(b"\n")
    out = {"envelope_header": None, "item_header": None, "event": None}
    try:
        out["envelope_header"] = json.loads(lines[0])
        out["item_header"] = json.loads(lines[1])
        length = out["item_header"].get("length")
        rest = b"\n".join(lines[2:])
        payload = rest[:length] if isinstance(length, int) else lines[2]
        out["event"] = json.loads(payload)
        out["length_ok"] = isinstance(length, int) and len(rest) >= length
    except (IndexError, ValueError, AttributeError):
        out["parse_error"] = True
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    status = 200
    hang = False

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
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
        if not self.path.endswith("/envelope/"):
            self._send(404, "{}")
            return
        record = {
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        record.update(_parse_envelope(body))
        with _lock:
            _received.append(record)
        if Handler.hang:
            while True:
                time.sleep(3600)
        event_id = (record.get("envelope_header") or {}).get("event_id", "")
        self._send(Handler.status, json.dumps({"id": event_id}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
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
