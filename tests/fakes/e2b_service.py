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
group, resume SIGCONT, delete SIGKILL.

Each sandbox has a directory of its own under --root (a temporary directory
when not given) with "home", "tmp" and "workspace" in it; nothing is written
elsewhere, and no privilege or namespace is needed. The sandbox's /workspace
is that "workspace" directory: a process's working directory and arguments
under /workspace are rewritten to it, and its runner's connection to the
server (VELMORA_ENGINE_WS_URL) goes through a relay of the fake that rewrites
the paths in the JSON-RPC text messages both ways, /workspace down to the
sandbox's directory and back up. With --ssl-key-file the relay serves a wss
address with the certificate of --ssl-cert-file, so the runner still dials
TLS and checks the chain.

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
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wslib import frame as ws_frame, mask_payload, read_head  # noqa: E402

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
SANDBOX_ROOT = "/workspace"  # what the sandbox's processes are told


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
    for sub in ("home", "tmp", "workspace"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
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
        self.entry = entry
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
        with LOCK:
            self.entry["json"] = req  # as the server asked, before any rewriting
        ws = os.path.join(sb["dir"], "workspace")
        env = {k: to_sandbox(v, ws) for k, v in (proc.get("envs") or {}).items()}
        path_dirs = [ARGS.bin_dir] if ARGS.bin_dir else []
        env["PATH"] = os.pathsep.join(path_dirs + ["/usr/local/bin", "/usr/bin", "/bin"])
        env["HOME"] = os.path.join(sb["dir"], "home")
        env["TMPDIR"] = os.path.join(sb["dir"], "tmp")
        if ARGS.ssl_cert_file:
            env["SSL_CERT_FILE"] = ARGS.ssl_cert_file
        if ARGS.git_config:
            env["GIT_CONFIG_GLOBAL"] = ARGS.git_config
        # A sanitizer build's options, which the server never sends, reach
        # the program started here (the runner) as they reach the test's own.
        for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env.setdefault(name, os.environ[name])
        if env.get("VELMORA_ENGINE_WS_URL"):
            try:
                env["VELMORA_ENGINE_WS_URL"] = Relay(env["VELMORA_ENGINE_WS_URL"], ws).url
            except (OSError, ValueError, ssl.SSLError) as exc:
                return self._stream_error("relay: %s" % exc)
        argv = [cmd] + [to_sandbox(a, ws) for a in (proc.get("args") or [])]
        cwd = to_sandbox(proc.get("cwd") or SANDBOX_ROOT, ws)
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


# ---- the sandbox's view of paths ---------------------------------------------------

def to_sandbox(text, ws):
    """A path under the sandbox's /workspace as the fake's directory."""
    if not isinstance(text, str):
        return text
    if text == SANDBOX_ROOT or text.startswith(SANDBOX_ROOT + "/"):
        return ws + text[len(SANDBOX_ROOT):]
    return text


def from_sandbox(text, real_roots):
    """The fake's directory, wherever it shows in a text, as /workspace."""
    for real in real_roots:
        if real in text:
            text = text.replace(real, SANDBOX_ROOT)
    return text


def rewrite_json(value, fn):
    """`value` with `fn` applied to every string in it, keys included."""
    if isinstance(value, str):
        return fn(value)
    if isinstance(value, list):
        return [rewrite_json(v, fn) for v in value]
    if isinstance(value, dict):
        return {fn(k): rewrite_json(v, fn) for k, v in value.items()}
    return value


def next_frame(buf):
    """(fin, opcode, payload unmasked, raw bytes, rest) of the first whole
    frame in `buf`, or None while it is incomplete."""
    if len(buf) < 2:
        return None
    fin, opcode = buf[0] & 0x80, buf[0] & 0x0F
    masked, n, at = buf[1] & 0x80, buf[1] & 0x7F, 2
    if n == 126:
        if len(buf) < 4:
            return None
        n, at = struct.unpack("!H", buf[2:4])[0], 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n, at = struct.unpack("!Q", buf[2:10])[0], 10
    key = b""
    if masked:
        key, at = buf[at:at + 4], at + 4
    if len(buf) < at + n:
        return None
    payload = buf[at:at + n]
    if masked:
        payload = mask_payload(key, payload)
    return bool(fin), opcode, payload, buf[:at + n], buf[at + n:]


class Direction:
    """One way of a relayed WebSocket: whole text messages are rewritten
    (and sent as one frame), everything else passes as it came."""

    def __init__(self, fn, mask):
        self.fn, self.mask = fn, mask
        self.buf = b""
        self.text = None  # the text message being gathered from its fragments

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            got = next_frame(self.buf)
            if got is None:
                return b"".join(out)
            fin, opcode, payload, raw, self.buf = got
            gathering = opcode == 0x1 or (opcode == 0x0 and self.text is not None)
            if not gathering:  # control frames, binary messages
                out.append(raw)
                continue
            self.text = (self.text or b"") + payload
            if fin:
                message, self.text = self.text, None
                out.append(ws_frame(0x1, self.rewrite(message), mask=self.mask))

    def rewrite(self, message):
        try:
            value = json.loads(message)
        except ValueError:
            return message
        return json.dumps(rewrite_json(value, self.fn), separators=(",", ":")).encode()


class Relay:
    """A listener the sandbox's runner dials instead of the server: each
    connection is joined to the server's address with the paths rewritten."""

    def __init__(self, url, ws):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("ws", "wss") or not parts.hostname:
            raise ValueError("not a WebSocket address: %r" % url)
        self.upstream = (parts.hostname, parts.port or (443 if parts.scheme == "wss" else 80))
        self.upstream_tls = parts.scheme == "wss"
        self.netloc = parts.netloc
        self.ws = ws
        self.real = sorted({ws, os.path.realpath(ws)}, key=len, reverse=True)
        self.serve_tls = None
        if self.upstream_tls and ARGS.ssl_key_file:
            self.serve_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.serve_tls.load_cert_chain(ARGS.ssl_cert_file, ARGS.ssl_key_file)
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        rest = parts.path or "/"
        if parts.query:
            rest += "?" + parts.query
        scheme = "wss" if self.serve_tls else "ws"
        self.url = "%s://127.0.0.1:%d%s" % (scheme, self.lsock.getsockname()[1], rest)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        runner = server = None
        try:
            conn.settimeout(30)
            runner = self.serve_tls.wrap_socket(conn, server_side=True) if self.serve_tls else conn
            head, early = read_head(runner)
            server = socket.create_connection(self.upstream, timeout=30)
            if self.upstream_tls:
                ctx = ssl.create_default_context(cafile=ARGS.ssl_cert_file or None)
                server = ctx.wrap_socket(server, server_hostname=self.upstream[0])
            lines = head.split("\r\n")
            kept = [lines[0]]
            for line in lines[1:]:
                name = line.split(":", 1)[0].strip().lower()
                if name == "host":
                    line = "Host: " + self.netloc
                elif name == "sec-websocket-extensions":
                    continue  # frames are read here, so none is compressed
                kept.append(line)
            server.sendall(("\r\n".join(kept) + "\r\n\r\n").encode("latin-1") + early)
            answer, late = read_head(server)
            runner.sendall(answer.encode("latin-1") + b"\r\n\r\n")
            runner.settimeout(None)
            server.settimeout(None)
            upgraded = answer.split("\r\n", 1)[0].split(" ")[1:2] == ["101"]
            down = Direction(lambda t: to_sandbox(t, self.ws), mask=False)
            up = Direction(lambda t: from_sandbox(t, self.real), mask=True)
            if late:
                runner.sendall(down.feed(late) if upgraded else late)
            pump(runner, server, up if upgraded else None, down if upgraded else None)
        except (OSError, ValueError, EOFError, ssl.SSLError):
            pass
        finally:
            for s in (runner or conn, server):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass



def pump(runner, server, up, down):
    """Both ways on one thread, since a TLS socket must not be read and
    written from two at once; `up`/`down` None pass bytes unchanged."""
    socks = [runner, server]
    while True:
        pending = [s for s in socks if isinstance(s, ssl.SSLSocket) and s.pending()]
        ready = pending or select.select(socks, [], [], 60)[0]
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            if s is runner:
                server.sendall(up.feed(data) if up else data)
            else:
                runner.sendall(down.feed(data) if down else data)


def _die_with_the_fake():
    # The tests end the fake with SIGKILL; a sandbox's processes go with it
    # instead of outliving the test.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    global ARGS, ROOT_DIR, PROCESS_PORT
    p = argparse.ArgumentParser()
    p.add_argument("--api-key", default="test")
    p.add_argument("--bin-dir", default="")
    p.add_argument("--ssl-cert-file", default="")
    p.add_argument("--ssl-key-file", default="")
    p.add_argument("--git-config", default="")
    p.add_argument("--root", default="")
    ARGS = p.parse_args()
    ROOT_DIR = ARGS.root or tempfile.mkdtemp(prefix="e2b-fake-")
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
        _remove_own_root()


def _remove_own_root():
    # A directory the fake made itself goes with it; one given by --root
    # belongs to the caller.
    if ROOT_DIR and ARGS is not None and not ARGS.root:
        shutil.rmtree(ROOT_DIR, ignore_errors=True)


def _on_term(*_):
    # Ends every sandbox's processes (a forked grandchild has no death
    # signal of its own), then the fake, without waiting on a lock.
    for sb in list(SANDBOXES.values()):
        signal_groups(sb, signal.SIGKILL)
    _remove_own_root()
    os._exit(0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _on_term)
    main()
