"""What the loopback stand-ins that record posts share.

A handler base that answers GET /_events with everything recorded so far (a
JSON array) and 404 for other GETs, and a main that takes --port, --status
and --hang, listens on 127.0.0.1 and prints the port on the first line of
standard output.
"""

import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_received = []


class RecordingHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    status = 200  # set from --status
    hang = False  # set from --hang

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

    def _record(self, record):
        with _lock:
            _received.append(record)

    def _hang_if_asked(self):
        """With --hang, never answers: the connection stays open."""
        if type(self).hang:
            while True:
                time.sleep(3600)


def serve(handler, default_status):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=default_status)
    parser.add_argument("--hang", action="store_true")
    args = parser.parse_args()
    handler.status = args.status
    handler.hang = args.hang
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
