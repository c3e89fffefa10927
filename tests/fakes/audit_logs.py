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

import json
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from recording_service import RecordingHandler, serve  # noqa: E402


class Handler(RecordingHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        self._record(
            {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "json": parsed,
            }
        )
        if self.path != "/audit_logs/events":
            self._send(404, "{}")
            return
        self._hang_if_asked()
        self._send(Handler.status, json.dumps({"success": Handler.status < 300}))


if __name__ == "__main__":
    sys.exit(serve(Handler, default_status=201))
