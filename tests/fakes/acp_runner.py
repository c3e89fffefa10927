#!/usr/bin/env python3
"""A scripted agent runner, started by the server's supervisor as its local
runner child (VELMORA_RUNNER_BIN), on the stack of wslib.

  acp_runner.py --engine-url URL --runner-id ID [other runner flags]

Flags come as "--name value", "--name=value", "-name value" or
"-name=value"; unknown ones are ignored. The connect token is read from
VELMORA_RUNNER_TOKEN. The runner dials in, says hello and then, for each
"turn/dispatch":

  1. on the chat's first turn: "session/provider-event" "process_started"
     with process "fake-proc-1";
  2. "session/history/get";
  3. with COMPACT in the prompt: two usage updates (context 100000, then
     40000, of 200000); with COMPACT_TO_60K the second is 60000, with
     COMPACT_TO_0 it is 0;
  4. text chunks "chunk<i> ": 100 chunks 100 ms apart with SLOW in the
     prompt (N with CHUNKS=N), else three at once; with DROP in the prompt
     it leaves (exits) after the chunks, before completing;
  5. a tool call with an edit diff and its result;
  6. the completed lifecycle (process "fake-proc-1"), then
     "session/checkpoint" with "fake-sess-1". With LIFECYCLE_SESSION in the
     prompt the lifecycle names the session "fake-sess-1" too (else it is an
     older runner's, without one), and the checkpoint is held back until the
     chat's next turn, which sends it (and has it answered) before step 1.

A "turn/cancel" stops the turn's chunks and ends it with a cancelled
lifecycle. While a turn runs, "session/state/get" answers a steerable
snapshot of process "fake-proc-1"; "turn/steer" answers an "injected"
receipt unless the steering text names another outcome ("not_consumed" or
"uncertain"). "project/discover" answers the opened path as a git
repository, so a workspace can be made on it. Every other request is
answered {"ok": true}.

Each message received is appended to $HOME/fake-acp-runner.jsonl as
{"method", "params"}, and each reply to the runner's own requests as
{"reply_to", "reply_to_method", "result" | "error"}.
"""

import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wslib  # noqa: E402

PROCESS_ID = "fake-proc-1"
SESSION_ID = "fake-sess-1"


def parse_flags(argv):
    flags, i = {}, 0
    while i < len(argv):
        a = argv[i]
        i += 1
        if not a.startswith("-"):
            continue
        name = a.lstrip("-")
        if "=" in name:
            name, _, value = name.partition("=")
        elif i < len(argv) and not argv[i].startswith("-"):
            value = argv[i]
            i += 1
        else:
            value = "true"
        flags[name] = value
    return flags


class Journal:
    def __init__(self):
        self.path = os.path.join(os.environ.get("HOME", "."), "fake-acp-runner.jsonl")
        self.mu = threading.Lock()

    def write(self, record):
        with self.mu:
            with open(self.path, "a") as f:
                f.write(json.dumps(record) + "\n")


class Turn:
    def __init__(self, params):
        self.params = params
        self.id = params.get("turn_id", "")
        self.chat = params.get("chat_id", "")
        self.cancelled = threading.Event()
        self.seq = 0


class Runner:
    def __init__(self, peer, runner_id):
        self.peer = peer
        self.runner_id = runner_id
        self.send_mu = threading.Lock()
        self.mu = threading.Lock()
        self.next_id = 1
        self.waiting = {}  # request id -> [Event, reply]
        self.turns = {}  # turn id -> Turn, while it runs
        self.chats_seen = set()
        self.held_checkpoints = {}  # chat id -> the checkpoint's params
        self.journal = Journal()

    def send(self, obj):
        with self.send_mu:
            self.peer.send_text(json.dumps(obj))

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def call(self, method, params, timeout=30):
        with self.mu:
            rid = self.next_id
            self.next_id += 1
            slot = [threading.Event(), None, method]
            self.waiting[rid] = slot
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        slot[0].wait(timeout)
        with self.mu:
            self.waiting.pop(rid, None)
        return slot[1]

    def reply(self, rid, result):
        self.send({"jsonrpc": "2.0", "id": rid, "result": result})

    # ---- what the server sends ----

    def on_message(self, msg):
        if "method" not in msg:
            with self.mu:
                slot = self.waiting.get(msg.get("id"))
            rec = {"reply_to": msg.get("id"), "reply_to_method": slot[2] if slot else ""}
            rec.update({k: msg[k] for k in ("result", "error") if k in msg})
            self.journal.write(rec)
            if slot:
                slot[1] = msg
                slot[0].set()
            return
        method, params = msg["method"], msg.get("params") or {}
        self.journal.write({"method": method, "params": params})
        if "id" not in msg:
            if method == "turn/dispatch":
                turn = Turn(params)
                with self.mu:
                    self.turns[turn.id] = turn
                threading.Thread(target=self.run_turn, args=(turn,), daemon=True).start()
            elif method == "turn/cancel":
                with self.mu:
                    turn = self.turns.get(params.get("turn_id"))
                if turn:
                    turn.cancelled.set()
            return
        rid = msg["id"]
        if method == "session/state/get":
            self.reply(rid, self.state(params.get("chat_id", "")))
        elif method == "turn/steer":
            text = params.get("prompt", "")
            outcome = "injected"
            for other in ("not_consumed", "uncertain"):
                if other in text:
                    outcome = other
            self.reply(rid, {"ok": True, "chat_id": params.get("chat_id", ""),
                             "turn_id": params.get("turn_id", ""),
                             "process_id": params.get("process_id", ""),
                             "attempt_id": params.get("attempt_id", ""),
                             "outcome": outcome, "reason": ""})
        elif method == "project/discover":
            # Enough for a workspace on a plain git folder: the opened path
            # itself, as a repository.
            path = params.get("path", "")
            cand = {"name": os.path.basename(path.rstrip("/")) or path, "path": path,
                    "kind": "git_repo", "repo_root_path": path, "branch": "main",
                    "source": "opened_path", "selected_by_default": True, "can_git": True,
                    "can_worktrees": True, "can_terminal": True, "can_files": True}
            self.reply(rid, {"ok": True, "path": path, "name": cand["name"], "path_exists": True,
                             "opened_kind": "git_repo", "suggested_action": "open_directly",
                             "opened_candidate": cand, "candidates": [cand]})
        else:
            self.reply(rid, {"ok": True})

    def state(self, chat_id):
        with self.mu:
            turn = next((t for t in self.turns.values() if t.chat == chat_id), None)
        snap = {"ok": True, "chat_id": chat_id, "workspace_id": "", "seq": 1,
                "active": turn is not None}
        if turn is not None:
            snap["process"] = {"process_id": PROCESS_ID, "session_id": SESSION_ID,
                               "provider_name": turn.params.get("provider", ""),
                               "state": "prompting"}
            snap["steering"] = {"available": True, "turn_id": turn.id, "process_id": PROCESS_ID}
        else:
            snap["steering"] = {"available": False, "reason": "no_active_turn"}
        return snap

    # ---- one turn ----

    def event(self, turn, **fields):
        turn.seq += 1
        fields.update(turn_id=turn.id, seq=turn.seq)
        self.notify("turn/update", fields)

    def run_turn(self, turn):
        try:
            self.play(turn)
        except (OSError, ConnectionError):
            pass
        finally:
            with self.mu:
                self.turns.pop(turn.id, None)

    def play(self, turn):
        p = turn.params
        scope, chat = p.get("scope", {}), turn.chat
        base = {"scope": scope, "chat_id": chat}
        held = self.held_checkpoints.pop(chat, None)
        if held is not None:
            self.call("session/checkpoint", held)
        if chat not in self.chats_seen:
            self.chats_seen.add(chat)
            self.call("session/provider-event",
                      dict(base, event_type="process_started", process_id=PROCESS_ID,
                           acp_session_id=SESSION_ID))
        self.call("session/history/get", dict(base))
        prompt = ""
        for m in p.get("messages") or []:
            prompt = m.get("content", "")
        if "COMPACT" in prompt:
            after = 40000
            if "COMPACT_TO_60K" in prompt:
                after = 60000
            elif "COMPACT_TO_0" in prompt:
                after = 0
            for used in (100000, after):
                self.event(turn, type="usage_update", context_used=used, context_size=200000)
        slow = "SLOW" in prompt
        chunks = 100 if slow else 3
        for word in prompt.split():
            if word.startswith("CHUNKS="):
                chunks, slow = int(word[len("CHUNKS="):]), True
        for i in range(chunks):
            if turn.cancelled.is_set():
                break
            self.event(turn, type="token", token=f"chunk{i} ")
            if slow:
                turn.cancelled.wait(0.1)
        if turn.cancelled.is_set():
            self.notify("turn/lifecycle", {"turn_id": turn.id, "status": "cancelled"})
            return
        if "DROP" in prompt:
            os._exit(0)
        self.event(turn, type="tool_call", tool_call_id="tc_edit", tool_name="Edit",
                   tool_kind="edit", tool_title="Edit notes.txt", tool_status="pending",
                   tool_input={"path": "notes.txt"}, tool_input_set=True,
                   tool_content=[{"type": "diff", "path": "notes.txt", "old_text": "old",
                                  "new_text": "new"}])
        self.event(turn, type="tool_result", tool_call_id="tc_edit", tool_result="edited")
        done = {"turn_id": turn.id, "status": "completed", "input_tokens": 120,
                "output_tokens": 30, "process_id": PROCESS_ID}
        checkpoint = dict(base, acp_session_id=SESSION_ID)
        if "LIFECYCLE_SESSION" in prompt:
            done["acp_session_id"] = SESSION_ID
            self.held_checkpoints[chat] = checkpoint
        self.notify("turn/lifecycle", done)
        if "LIFECYCLE_SESSION" not in prompt:
            self.call("session/checkpoint", checkpoint)


def main():
    flags = parse_flags(sys.argv[1:])
    url = flags.get("engine-url", "")
    runner_id = flags.get("runner-id", "local")
    token = os.environ.get("VELMORA_RUNNER_TOKEN", "")
    sep = "&" if "?" in url else "?"
    peer = wslib.connect(url + sep + "runner_id=" + runner_id,
                         ["Authorization: Bearer " + token])
    runner = Runner(peer, runner_id)
    reader = threading.Thread(target=lambda: read_loop(runner), daemon=True)
    reader.start()
    hello = runner.call("runner/hello", {
        "runner_id": runner_id,
        "protocol_version": {"major": 1, "minor": 0},
        "runner_version": "fake-acp-runner 1.0",
        "connection_kind": "local",
        "capabilities": {"git": ["read"], "fs": ["read", "write"]},
    })
    if hello is None or "error" in hello:
        sys.exit(2)
    reader.join()


def read_loop(runner):
    while True:
        try:
            m = runner.peer.read_message()
        except (EOFError, ConnectionError, OSError):
            os._exit(0)
        if m[0] == "close":
            os._exit(0)
        try:
            msg = json.loads(m[1])
        except ValueError:
            continue
        runner.on_message(msg)


if __name__ == "__main__":
    main()
