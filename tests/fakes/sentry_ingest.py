#!/usr/bin/env python3
"""A loopback stand-in for an error-report ingest service.

Listens on 127.0.0.1 (port 0 unless --port is given) and prints the port on
the first line of standard output. Every POST to a path ending in
"/envelope/" is stored: its path, headers and body, plus the event item parsed
from the envelope. GET /_events gives everything stored as a JSON array.

  --status N   answer envelopes with status N (default 200)
  --hang       never answer envelopes (the connection stays open)
"""

import json
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from recording_service import RecordingHandler, serve  # noqa: E402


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


class Handler(RecordingHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if not self.path.split("?", 1)[0].endswith("/envelope/"):
            self._send(404, "{}")
            return
        record = {
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        record.update(_parse_envelope(body))
        self._record(record)
        self._hang_if_asked()
        event_id = (record.get("envelope_header") or {}).get("event_id", "")
        self._send(Handler.status, json.dumps({"id": event_id}))


if __name__ == "__main__":
    sys.exit(serve(Handler, default_status=200))
