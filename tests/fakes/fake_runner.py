#!/usr/bin/env python3
"""A scripted runner for the server's runner gateway, on a stack of its own.

  fake_runner.py URL --runner-id ID [--token T | --db PATH] [--header "K: V"]...
                 [--query K=V]... [--replies JSON] --script JSON

Connects to the ws:// URL (the gateway's /internal/runner/connect; the
runner_id and every --query pair are added to its query), authenticates with
"Authorization: Bearer <token>" (the token given, or the connect secret read
from the server's SQLite database), then runs the script: a JSON array of
steps. Every request the server sends is answered at once with {"ok": true}
(the head of an operation reply) and printed, unless --replies scripts that
method: a JSON object from method to a list of answers, used in turn (the
last one repeats); an answer {"error": {...}} is sent as the JSON-RPC error,
any other as the result. Everything seen is printed on
standard output as one JSON object per line with an "event" member:

  open {status}                  the upgrade was accepted
  refused {status, body}         it was not (the program then ends)
  hello_reply {result | error}   the answer to a hello step
  reply {id, result | error}     the answer to a request step
  request {id, method, params}   a request of the server (already answered)
  notification {method, params}  a notification of the server
  close {code, reason} / eof     the connection ended
  done                           the script ended

Steps:
  ["hello", {OVERRIDES}]         runner/hello with the defaults below, each
                                 member replaced by the override (null
                                 removes it); waits for the answer
  ["request", METHOD, PARAMS]    a request; waits for and prints its answer
  ["notify", METHOD, PARAMS]     a notification
  ["updates", TURN_ID, N]        N turn/update notifications (seq 1..N)
  ["send_raw", TEXT]             one text message as given
  ["send_shape", SHAPE, BYTES, WRAP]
                                 a hostile message of about BYTES: SHAPE
                                 "deep" (nested arrays), "wide" (one long
                                 array) or "keys" (one object of many
                                 members), sent bare, as the "params" of a
                                 request, as its "id", or as the capabilities
                                 of a hello (WRAP "bare", "params", "id",
                                 "hello"); then a probe request. Prints
                                 probe {seconds, result | error} or, when the
                                 connection ends instead, ended {seconds}
  ["await_request", METHOD]      reads until the server sends that request
  ["await_notification", METHOD] reads until the server sends that notification
  ["await_ready"]                asks an unknown method until the answer is no
                                 longer -32600 (the connection is ready)
  ["repeat", N, STEP]            STEP N times over
  ["flood", METHOD, PARAMS, N]   N requests sent at once, then their answers
                                 read; prints flood {results, errors} (errors
                                 by code, and "message:<code>" the first text)
  ["send_many", METHOD, PARAMS, N]
                                 N requests sent at once ("{i}" in PARAMS
                                 becomes each one's index), their answers left
                                 to be read by later steps
  ["await_outstanding"]          reads until every send_many request is
                                 answered; prints outstanding {results, errors,
                                 outcomes} (as flood does; outcomes counts the
                                 results by their "outcome" member)
  ["hold", METHOD]               the next request of METHOD is printed but not
                                 answered until "reply_held"
  ["await_held"]                 reads until that request has come
  ["notify_held", METHOD, PARAMS]
                                 a notification whose params get the held
                                 request's terminal_id
  ["reply_held"]                 answers the held request
  ["sleep", SECONDS]             reads nothing for a while
  ["wait_close"]                 reads until the connection ends
  ["close"]                      sends a close frame and ends
"""

import argparse
import json
import os
import sqlite3
import sys
import time
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wslib  # noqa: E402

CONNECT_SECRET_KEY = "internal.runner.connect_secret"


def read_secret(db_path):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        row = con.execute("SELECT value FROM settings WHERE key = ?", (CONNECT_SECRET_KEY,)).fetchone()
    finally:
        con.close()
    if row is None:
        raise SystemExit("no runner connect secret in the database")
    return row[0]


class Ended(Exception):
    pass


def shape_text(shape, size):
    if shape == "deep":
        return "[" * (size // 2) + "]" * (size // 2)
    if shape == "wide":
        return "[" + "0," * (size // 2 - 1) + "0]"
    if shape == "keys":
        members, total, i = [], 2, 0
        while total < size:
            m = f'"k{i}":0'
            members.append(m)
            total += len(m) + 1
            i += 1
        return "{" + ",".join(members) + "}"
    raise SystemExit(f"unknown shape {shape!r}")


class Runner:
    def __init__(self, peer, runner_id, replies=None):
        self.peer = peer
        self.runner_id = runner_id
        self.next_id = 1
        self.replies = replies or {}
        self.hold = set()  # request methods left unanswered until "reply_held"
        self.held = None
        # Ids of send_many requests not yet answered, and their answers so far.
        self.outstanding = set()
        self.out_results, self.out_errors, self.out_outcomes = 0, {}, {}

    def answer(self, rid, method):
        answers = self.replies.get(method)
        if not answers:
            self.send({"jsonrpc": "2.0", "id": rid, "result": {"ok": True}})
            return
        a = answers.pop(0) if len(answers) > 1 else answers[0]
        if isinstance(a, dict) and set(a) == {"error"}:
            self.send({"jsonrpc": "2.0", "id": rid, "error": a["error"]})
        else:
            self.send({"jsonrpc": "2.0", "id": rid, "result": a})

    def send(self, obj):
        self.peer.send_text(json.dumps(obj))

    def read(self):
        """The next JSON-RPC message; server requests are answered here."""
        try:
            m = self.peer.read_message()
        except (EOFError, ConnectionError, OSError):
            wslib.emit("eof")
            raise Ended()
        if m[0] == "close":
            wslib.emit("close", code=m[1], reason=m[2])
            raise Ended()
        msg = json.loads(m[1])
        if "method" not in msg and msg.get("id") in self.outstanding:
            self.outstanding.discard(msg["id"])
            if "error" in msg:
                key = str(msg["error"].get("code"))
                self.out_errors[key] = self.out_errors.get(key, 0) + 1
                self.out_errors.setdefault("message:" + key, msg["error"].get("message"))
            else:
                self.out_results += 1
                result = msg.get("result")
                if isinstance(result, dict) and "outcome" in result:
                    o = result["outcome"]
                    self.out_outcomes[o] = self.out_outcomes.get(o, 0) + 1
        if "method" in msg and "id" in msg:
            wslib.emit("request", id=msg["id"], method=msg["method"], params=msg.get("params"))
            if msg["method"] in self.hold and self.held is None:
                self.held = msg
            else:
                self.answer(msg["id"], msg["method"])
        elif "method" in msg:
            wslib.emit("notification", method=msg["method"], params=msg.get("params"))
        return msg

    def call(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            msg = self.read()
            if "method" not in msg and msg.get("id") == rid:
                return msg

    def hello_params(self, overrides):
        params = {
            "runner_id": self.runner_id,
            "protocol_version": {"major": 1, "minor": 0},
            "runner_version": "fake-runner 1.0",
            "connection_kind": "local",
            "capabilities": {"git": ["read"], "fs": ["read", "write"], "terminal": ["open"]},
        }
        for k, v in (overrides or {}).items():
            if v is None:
                params.pop(k, None)
            else:
                params[k] = v
        return params

    def send_shape(self, shape, size, wrap):
        body = shape_text(shape, size)
        if wrap == "params":
            body = '{"jsonrpc":"2.0","id":"hostile","method":"x/hostile","params":' + body + "}"
        elif wrap == "id":
            body = '{"jsonrpc":"2.0","id":' + body + ',"method":"x/hostile"}'
        elif wrap == "hello":
            params = self.hello_params({"capabilities": 0})
            head = json.dumps({"jsonrpc": "2.0", "id": "hostile", "method": "runner/hello",
                               "params": params})
            body = head.replace('"capabilities": 0', '"capabilities": ' + body)
        start = time.monotonic()
        try:
            self.peer.send_text(body)
            reply = self.call("ready/probe", {})
        except (Ended, OSError):
            # A server that refuses the message may close while it is still
            # being sent, or reset the connection under unread bytes.
            wslib.emit("ended", seconds=time.monotonic() - start)
            raise Ended()
        wslib.emit("probe", seconds=time.monotonic() - start,
                   **{k: reply[k] for k in ("result", "error") if k in reply})

    def run(self, steps):
        for step in steps:
            kind = step[0]
            if kind == "hello":
                reply = self.call("runner/hello", self.hello_params(step[1] if len(step) > 1 else {}))
                wslib.emit("hello_reply", **{k: reply[k] for k in ("result", "error") if k in reply})
            elif kind == "request":
                reply = self.call(step[1], step[2])
                wslib.emit("reply", id=reply.get("id"),
                           **{k: reply[k] for k in ("result", "error") if k in reply})
            elif kind == "notify":
                self.send({"jsonrpc": "2.0", "method": step[1], "params": step[2]})
            elif kind == "updates":
                for i in range(1, step[2] + 1):
                    self.send({"jsonrpc": "2.0", "method": "turn/update",
                               "params": {"turn_id": step[1], "seq": i, "type": "token",
                                          "token": f"t{i}"}})
            elif kind == "send_raw":
                self.peer.send_text(step[1])
            elif kind == "send_shape":
                self.send_shape(step[1], step[2], step[3])
            elif kind == "await_request":
                while True:
                    msg = self.read()
                    if msg.get("method") == step[1] and "id" in msg:
                        break
            elif kind == "await_notification":
                while True:
                    msg = self.read()
                    if msg.get("method") == step[1] and "id" not in msg:
                        break
            elif kind == "await_ready":
                while True:
                    reply = self.call("ready/probe", {})
                    if reply.get("error", {}).get("code") != -32600:
                        wslib.emit("ready")
                        break
                    time.sleep(0.01)
            elif kind == "hold":
                # ["hold", method]: the next such request waits for "reply_held".
                self.hold.add(step[1])
            elif kind == "await_held":
                while self.held is None:
                    self.read()
            elif kind == "notify_held":
                # ["notify_held", method, params]: params with the held
                # request's terminal_id.
                params = dict(step[2])
                params["terminal_id"] = (self.held.get("params") or {}).get("terminal_id")
                self.send({"jsonrpc": "2.0", "method": step[1], "params": params})
            elif kind == "reply_held":
                self.answer(self.held["id"], self.held["method"])
                self.held = None
            elif kind == "repeat":
                # ["repeat", n, step]: the step n times over.
                for _ in range(step[1]):
                    self.run([step[2]])
            elif kind == "flood":
                # ["flood", method, params, n]: n requests at once, then
                # their replies read; one event counts them by outcome.
                first = self.next_id
                for _ in range(step[3]):
                    rid = self.next_id
                    self.next_id += 1
                    self.send({"jsonrpc": "2.0", "id": rid, "method": step[1],
                               "params": step[2]})
                pending = set(range(first, self.next_id))
                results, errors = 0, {}
                while pending:
                    msg = self.read()
                    if "method" in msg or msg.get("id") not in pending:
                        continue
                    pending.discard(msg["id"])
                    if "error" in msg:
                        key = str(msg["error"].get("code"))
                        errors[key] = errors.get(key, 0) + 1
                        errors.setdefault("message:" + key, msg["error"].get("message"))
                    else:
                        results += 1
                wslib.emit("flood", results=results, errors=errors)
            elif kind == "send_many":
                text = json.dumps(step[2])
                for i in range(step[3]):
                    rid = self.next_id
                    self.next_id += 1
                    self.outstanding.add(rid)
                    params = json.loads(text.replace("{i}", str(i)))
                    self.send({"jsonrpc": "2.0", "id": rid, "method": step[1],
                               "params": params})
            elif kind == "await_outstanding":
                while self.outstanding:
                    self.read()
                wslib.emit("outstanding", results=self.out_results, errors=self.out_errors,
                           outcomes=self.out_outcomes)
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind == "wait_close":
                while True:
                    self.read()
            elif kind == "close":
                self.peer.send_close(1000)
                return
            else:
                raise SystemExit(f"unknown step {kind!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--runner-id", required=True)
    ap.add_argument("--token")
    ap.add_argument("--db")
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--query", action="append", default=[])
    ap.add_argument("--script", default="[]")
    ap.add_argument("--replies", default="{}")
    args = ap.parse_args()

    token = args.token if args.token is not None else (read_secret(args.db) if args.db else None)
    headers = list(args.header)
    if token is not None:
        headers.append(f"Authorization: Bearer {token}")
    query = [f"runner_id={quote(args.runner_id)}"]
    for pair in args.query:
        k, _, v = pair.partition("=")
        query.append(f"{quote(k)}={quote(v)}")
    url = args.url + ("&" if "?" in args.url else "?") + "&".join(query)

    peer = wslib.connect(url, headers)
    runner = Runner(peer, args.runner_id.strip(), json.loads(args.replies))
    try:
        runner.run(json.loads(args.script))
    except Ended:
        pass
    wslib.emit("done")


if __name__ == "__main__":
    main()
