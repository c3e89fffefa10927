#!/usr/bin/env python3
"""A loopback stand-in for the cloud sandbox service.

Two listeners on 127.0.0.1:
- the control API (X-API-Key checked against --api-key): POST /sandboxes,
  POST /sandboxes/{id}/connect|refreshes|pause|resume, DELETE
  /sandboxes/{id}, GET /v2/sandboxes; and the test-only GET /_requests,
  POST /_sandboxes, POST /_faults;
- the process API: POST /process.Process/Start speaking the Connect stream
  (one request frame in; start, base64 data and end frames out).

A sandbox's processes run in their own process group: pause is SIGSTOP of the
group, resume SIGCONT, delete SIGKILL. As root, when unshare works, each
process runs in a private mount namespace with the sandbox's directory bound
at /workspace.

The first line of standard output is {"control_port":N,"process_port":M}.
"""

import argparse
import base64
import ctypes
import datetime
import json
import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []  # every request received on either listener
SANDBOXES = {}  # id -> dict
# route key (create, list, connect, refreshes, pause, resume, delete) -> the
# next calls' answers: a status, or {"status": N, "message": text}
FAULTS = {}
FLAGS = {"cap_text": None, "cap_seconds": 3600, "missing_token": False, "short_end_at": False}
ARGS = None
ROOT_DIR = None
PROCESS_PORT = 0
UNSHARE_OK = False


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def sandbox_json(sb):
    return {
        "templateID": sb["template"],
        "sandboxID": sb["id"],
        "envdAccessToken": sb["token"],
        "domain": "http://127.0.0.1:%d" % PROCESS_PORT,
        "state": sb["state"],
        "startedAt": rfc3339(sb["started"]),
        "endAt": rfc3339(sb["end"]),
        "metadata": sb.get("metadata") or {},
    }


def new_sandbox(template="base", timeout=300, metadata=None, sandbox_id=None, state="running"):
    sid = sandbox_id or ("sbx" + secrets.token_hex(6))
    home = os.path.join(ROOT_DIR, sid)
    os.makedirs(os.path.join(home, "home"), exist_ok=True)
    os.makedirs(os.path.join(home, "workspace"), exist_ok=True)
    sb = {
        "id": sid,
        "template": template,
        "token": secrets.token_hex(16),
        "state": state,
        "started": now(),
        "end": now() + datetime.timedelta(seconds=timeout or 300),
        "metadata": metadata or {},
        "dir": home,
        "pgids": [],
    }
    SANDBOXES[sid] = sb
    return sb


def signal_groups(sb, sig):
    for pg in list(sb["pgids"]):
        try:
            os.killpg(pg, sig)
        except OSError:
            pass


def next_fault(key):
    """The fault planned for a route's next call: (status, body) or None."""
    statuses = FAULTS.get(key)
    if not statuses:
        return None
    st = statuses.pop(0)
    if isinstance(st, dict):
        return int(st.get("status", 500)), {"message": st.get("message", "fault")}
    return int(st), {"message": "fault"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _record(self, body):
        parsed = urllib.parse.urlsplit(self.path)
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = None
        entry = {
            "listener": self.listener,
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "json": decoded,
        }
        with LOCK:
            REQUESTS.append(entry)
        return parsed.path, decoded

    def _send(self, status, obj=None, raw=None):
        data = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)


class ControlHandler(Handler):
    listener = "control"

    def do_GET(self):
        self._handle(b"")

    def do_POST(self):
        self._handle(self._read_body())

    def do_DELETE(self):
        self._handle(self._read_body())

    def _handle(self, body):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_"):
            return self._test_only(path, body)
        path, req = self._record(body)
        if self.headers.get("X-API-Key") != ARGS.api_key:
            return self._send(401, {"code": 401, "message": "invalid api key"})
        m = re.fullmatch(r"/sandboxes/([^/]+)(?:/(connect|refreshes|pause|resume))?", path)
        with LOCK:
            if path == "/sandboxes" and self.command == "POST":
                return self._create(req or {})
            if path == "/v2/sandboxes" and self.command == "GET":
                st = next_fault("list")
                if st:
                    return self._send(*st)
                out = []
                for sb in SANDBOXES.values():
                    if sb["state"] in ("running", "paused"):
                        out.append(sandbox_json(sb))
                return self._send(200, out)
            if not m:
                return self._send(404, {"message": "no such route"})
            sid = urllib.parse.unquote(m.group(1))
            op = m.group(2) or ("delete" if self.command == "DELETE" else "get")
            st = next_fault(op)
            if st:
                return self._send(*st)
            sb = SANDBOXES.get(sid)
            if sb is None or sb["state"] == "killed":
                return self._send(404, {"code": 404, "message": "sandbox %s not found" % sid})
            if op == "delete":
                signal_groups(sb, signal.SIGKILL)
                sb["state"] = "killed"
                return self._send(204)
            if op == "connect":
                timeout = int((req or {}).get("timeout") or 0)
                if sb["state"] == "paused":
                    signal_groups(sb, signal.SIGCONT)
                    sb["state"] = "running"
                if timeout > 0:
                    sb["end"] = now() + datetime.timedelta(seconds=timeout)
                return self._send(200, sandbox_json(sb))
            if op == "refreshes":
                duration = int((req or {}).get("duration") or 0)
                sb["end"] = now() + datetime.timedelta(seconds=duration)
                return self._send(204)
            if op == "pause":
                signal_groups(sb, signal.SIGSTOP)
                sb["state"] = "paused"
                return self._send(204)
            if op == "resume":
                signal_groups(sb, signal.SIGCONT)
                sb["state"] = "running"
                return self._send(201, sandbox_json(sb))
            return self._send(405, {"message": "method not allowed"})

    def _create(self, req):
        # The cap is checked first, so a planned fault can meet the retry.
        timeout = int(req.get("timeout") or 0)
        cap = FLAGS["cap_text"]
        if cap is not None and timeout > FLAGS["cap_seconds"]:
            return self._send(400, {"code": 400, "message": cap})
        st = next_fault("create")
        if st:
            return self._send(*st)
        sb = new_sandbox(req.get("templateID") or "base", timeout, req.get("metadata"))
        out = sandbox_json(sb)
        if FLAGS["missing_token"]:
            FLAGS["missing_token"] = False
            out.pop("envdAccessToken")
        if FLAGS["short_end_at"]:
            FLAGS["short_end_at"] = False
            sb["end"] = now() + datetime.timedelta(seconds=1)
            out["endAt"] = rfc3339(sb["end"])
        return self._send(201, out)

    def _test_only(self, path, body):
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            return self._send(400, {"message": "bad json"})
        with LOCK:
            if path == "/_requests" and self.command == "GET":
                return self._send(200, REQUESTS)
            if path == "/_sandboxes" and self.command == "POST":
                sb = new_sandbox(
                    req.get("templateID") or "base",
                    int(req.get("timeout") or 300),
                    req.get("metadata"),
                    req.get("sandboxID"),
                    req.get("state") or "running",
                )
                return self._send(201, sandbox_json(sb))
            if path == "/_faults" and self.command == "POST":
                for route, status in (req.get("status") or {}).items():
                    FAULTS.setdefault(route, []).extend(
                        status if isinstance(status, list) else [status]
                    )
                if "cap_text" in req:
                    FLAGS["cap_text"] = req["cap_text"]
                if "cap_seconds" in req:
                    FLAGS["cap_seconds"] = int(req["cap_seconds"])
                if req.get("missing_token"):
                    FLAGS["missing_token"] = True
                if req.get("short_end_at"):
                    FLAGS["short_end_at"] = True
                if req.get("pause") in SANDBOXES:
                    sb = SANDBOXES[req["pause"]]
                    signal_groups(sb, signal.SIGSTOP)
                    sb["state"] = "paused"
                if req.get("kill") in SANDBOXES:
                    sb = SANDBOXES.pop(req["kill"])
                    signal_groups(sb, signal.SIGKILL)
                if req.get("kill_processes") in SANDBOXES:
                    sb = SANDBOXES[req["kill_processes"]]
                    signal_groups(sb, signal.SIGCONT)
                    signal_groups(sb, signal.SIGKILL)
                    sb["pgids"] = []
                return self._send(200, {"ok": True})
        return self._send(404, {"message": "no such route"})


def frame(obj, flags=0):
    payload = json.dumps(obj).encode()
    return struct.pack(">BI", flags, len(payload)) + payload


class ProcessHandler(Handler):
    listener = "process"

    def do_POST(self):
        body = self._read_body()
        path, _ = self._record(body)
        if path != "/process.Process/Start":
            return self._send(404, {"message": "no such procedure"})
        with LOCK:
            sb = SANDBOXES.get(self.headers.get("E2b-Sandbox-Id", ""))
        token = self.headers.get("X-Access-Token", "")
        if sb is None or sb["state"] != "running" or token != sb["token"]:
            return self._send(401, {"code": "unauthenticated", "message": "bad access token"})
        if (
            self.headers.get("Connect-Protocol-Version") != "1"
            or self.headers.get("Content-Type") != "application/connect+json"
        ):
            return self._send(415, {"message": "connect headers missing"})
        if len(body) < 5:
            return self._send(400, {"message": "short frame"})
        flags, n = struct.unpack(">BI", body[:5])
        if flags != 0 or n != len(body) - 5:
            return self._send(400, {"message": "exactly one request frame expected"})
        try:
            req = json.loads(body[5:])
            proc = req["process"]
            cmd = proc["cmd"]
        except (ValueError, KeyError, TypeError):
            return self._send(400, {"message": "bad request message"})
        env = dict(proc.get("envs") or {})
        path_dirs = [ARGS.bin_dir] if ARGS.bin_dir else []
        env["PATH"] = os.pathsep.join(path_dirs + ["/usr/local/bin", "/usr/bin", "/bin"])
        env["HOME"] = os.path.join(sb["dir"], "home")
        if ARGS.ssl_cert_file:
            env["SSL_CERT_FILE"] = ARGS.ssl_cert_file
        if ARGS.git_config:
            env["GIT_CONFIG_GLOBAL"] = ARGS.git_config
        argv = [cmd] + list(proc.get("args") or [])
        cwd = proc.get("cwd") or os.path.join(sb["dir"], "workspace")
        if UNSHARE_OK:
            ws = os.path.join(sb["dir"], "workspace")
            script = 'mkdir -p /workspace && mount --bind "$0" /workspace && cd "$1" && shift && exec "$@"'
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                    ws, proc.get("cwd") or "/workspace"] + argv
            cwd = None
        elif cwd.startswith("/workspace"):
            cwd = os.path.join(sb["dir"], "workspace") + cwd[len("/workspace"):]
        try:
            child = subprocess.Popen(
                argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                preexec_fn=_die_with_the_fake,
            )
        except OSError as exc:
            return self._stream_error(str(exc))
        with LOCK:
            sb["pgids"].append(child.pid)
        self.send_response(200)
        self.send_header("Content-Type", "application/connect+json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        alive = [True]

        def write(data):
            if not alive[0]:
                return
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                alive[0] = False  # the client went; the process is kept

        wlock = threading.Lock()
        write(frame({"event": {"start": {"pid": child.pid}}}))

        def pump(stream, name):
            for line in iter(stream.readline, b""):
                with wlock:
                    write(frame({"event": {"data": {name: base64.b64encode(line).decode()}}}))

        pumps = [threading.Thread(target=pump, args=(child.stdout, "stdout")),
                 threading.Thread(target=pump, args=(child.stderr, "stderr"))]
        for t in pumps:
            t.start()
        code = child.wait()
        for t in pumps:
            t.join()
        with wlock:
            write(frame({"event": {"end": {"exitCode": code, "exited": True}}}))
            write(frame({}, 2))

    def _stream_error(self, message):
        data = frame({"error": {"code": "unknown", "message": message}}, 2)
        self.send_response(200)
        self.send_header("Content-Type", "application/connect+json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def _die_with_the_fake():
    # The tests end the fake with SIGKILL; a sandbox's processes go with it
    # instead of outliving the test.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def unshare_works():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    try:
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10,
        ).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def main():
    global ARGS, ROOT_DIR, PROCESS_PORT, UNSHARE_OK
    p = argparse.ArgumentParser()
    p.add_argument("--api-key", default="test")
    p.add_argument("--bin-dir", default="")
    p.add_argument("--ssl-cert-file", default="")
    p.add_argument("--git-config", default="")
    p.add_argument("--root", default="")
    ARGS = p.parse_args()
    ROOT_DIR = ARGS.root or tempfile.mkdtemp(prefix="e2b-fake-")
    UNSHARE_OK = unshare_works()
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    process = ThreadingHTTPServer(("127.0.0.1", 0), ProcessHandler)
    control.daemon_threads = process.daemon_threads = True
    PROCESS_PORT = process.server_address[1]
    threading.Thread(target=process.serve_forever, daemon=True).start()
    print(json.dumps({"control_port": control.server_address[1], "process_port": PROCESS_PORT}),
          flush=True)
    try:
        control.serve_forever()
    finally:
        with LOCK:
            for sb in SANDBOXES.values():
                signal_groups(sb, signal.SIGKILL)


def _on_term(*_):
    # Ends every sandbox's processes (a forked grandchild has no death
    # signal of its own), then the fake, without waiting on a lock.
    for sb in list(SANDBOXES.values()):
        signal_groups(sb, signal.SIGKILL)
    os._exit(0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _on_term)
    main()
