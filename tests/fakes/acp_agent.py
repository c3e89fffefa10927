#!/usr/bin/env python3
"""A scripted agent speaking the Agent Client Protocol on stdin/stdout.

  acp_agent.py

One JSON-RPC 2.0 object per line. It answers initialize, session/new,
session/load, session/prompt, session/cancel, session/set_mode,
session/set_model, session/set_config_option and _session/steering. What a
prompt does is a list of steps, taken from the prompt's first text block
when it reads "steps:" followed by a JSON list (or holds "steps:[" after
other text), else from the scenario.

Environment:
  ACP_AGENT_SCENARIO   a JSON file: {"initialize": RESULT | {"error": E} |
                       "never", "session_new": RESULT, "steering": RESULT or
                       a list of results taken one per call,
                       "on_start": [STEP...], "prompt": [STEP...],
                       "prompts": [[STEP...], ...] (one list per prompt
                       in order, then "prompt" once they are used up),
                       "methods": {METHOD: [STEP...]} (steps run for that
                       request instead of its usual answer, which is the
                       default reply: {} or, for session/new and
                       session/load, the session_new result),
                       "methods_log": PATH (each message received is
                       appended there as a JSON line),
                       "received_log": PATH (every line received,
                       requests, notifications and the client's answers
                       alike, appended there in read order, keys sorted),
                       "echo_host_offer": true (the initialize result's
                       _meta.velmora is the client capabilities'
                       _meta.velmora, when the client sent one),
                       "prompt_capabilities": OBJECT (advertised as the
                       default initialize result's
                       agentCapabilities.promptCapabilities),
                       "prompt_log": PATH (the content blocks of each
                       session/prompt appended there as one JSON list
                       per line),
                       "mode_via_option": ID (session/set_mode is confirmed
                       only by a config_option_update of the agent's
                       options, those of session_new kept current, in
                       which option ID holds the requested mode; never by
                       a current_mode_update),
                       "option_via_mode": ID (session/set_config_option of
                       option ID is confirmed only by a current_mode_update
                       naming the value, never by its options),
                       "one_state": PATH (the agent keeps its mode,
                       model and options as one state, as agents that offer
                       the mode and the model both as such and as options
                       of category "mode" and "model": session/set_mode,
                       session/set_model, session/set_config_option and the
                       current_mode_update and current_model_update steps
                       change it, each setter confirmed before its answer by
                       a config_option_update of the whole list and by a
                       current_mode_update or current_model_update when it
                       moved the mode or the model; each prompt appends
                       {"mode", "model"} it runs in to PATH as a line),
                       "history_file": PATH (the session's visible history
                       is kept there across processes: each prompt's text
                       and each agent_message_chunk of the own session,
                       one {"role", "text"} line each; session/load, when
                       not hooked, replays it as message chunks of the
                       loaded session before its answer),
                       "load_replay": "answer_first" (session/load is
                       answered after the first replayed chunk, the rest
                       follows the answer after "load_replay_gap" seconds,
                       0.05 by default),
                       "mode_file": PATH (the session's mode is kept there
                       across processes: each prompt appends the mode it
                       runs in as a line; session/load answers in the mode
                       of the last line, as agents that load a session in
                       the mode of its last message, session/new in the
                       session_new result's; session/set_mode and a
                       current_mode_update step change the mode),
                       "load_replay_after": {"chunks": N, "pace": S,
                       "marks": PATH} (session/load replays the kept history
                       and answers, then sends N agent_message_chunk updates
                       "replayed-<i>" of the loaded session, one every S
                       seconds, from a thread of its own; the index of each
                       is appended to PATH as a line once it is sent)}
  ACP_AGENT_PIDFILE    written at start: {"pid": N, "pgid": N,
                       "grandchild": N or null, "cwd": PATH}
  ACP_AGENT_ENVFILE    written at start: the names of the environment's
                       variables, as a JSON list
  ACP_AGENT_REPLIES    each answer the client gives to the agent's own
                       requests is appended there as received, one JSON
                       line each (keys sorted)
  ACP_AGENT_IGNORE_TERM=1   ignore SIGTERM
  ACP_AGENT_SIGNALFILE      on SIGTERM or SIGINT, append the signal's name
                            there as a line, then exit (SIGKILL leaves
                            nothing, so an empty file says "killed")
  ACP_AGENT_GRANDCHILD=1    start a grandchild in the group that ignores
                            SIGTERM and sleeps
  ACP_AGENT_LEFTOVERS=PATH  start what an agent leaves when it dies: a
                            child in our group that ignores SIGTERM, SIGHUP
                            and a closed pipe, and a command in a session
                            of its own whose starter exits at once (as
                            `setsid cmd &` in a shell); each writes
                            PATH.<writer|session>.written after
                            ACP_AGENT_LEFTOVER_DELAY seconds (30 by
                            default); {"writer": N, "session": N} goes to
                            PATH once both run
  ACP_AGENT_SETUP=PATH      before it reads anything, set itself up as npx
                            fills its cache: when PATH holds a whole setup
                            it goes on; when it holds part of one it says
                            "broken setup: PATH" on standard error and exits
                            1; else it writes PATH piece by piece over
                            ACP_AGENT_SETUP_SECONDS (4 by default), a
                            SIGTERM meanwhile only making it exit 143 once
                            the file is whole
  ACP_AGENT_SETUP_TERM=cut  a SIGTERM during that setup ends it at once, the
                            file left half written (as npm leaves its cache)
  ACP_AGENT_STDERR_HOLDER   start a process in a session of its own that
                            keeps our standard error open and sleeps,
                            without our VELMORA_AGENT_MARK (a stop of our
                            group and of our mark leaves it running); its pid
                            is written to this path

Steps ({"op": ...}):
  update U          a session/update with update U (sessionId filled in,
                    or "session" when given)
  updates N         N agent_message_chunk updates with texts "0".."N-1"
  raw TEXT          TEXT written as it is (give the line ends yourself)
  big N             one valid agent_message_chunk line of N bytes ("x"
                    repeated); "text_bytes": T instead gives it a text of T
                    bytes, "unit": U (default "x") repeated
  burst N           N agent_message_chunk updates with texts "0".."N-1",
                    prepared once per N and written in one go
  request M P       a request to the client; its reply comes back as an
                    agent_message_chunk whose text is the reply's JSON;
                    "async": true sends it from a thread of its own, "id"
                    sends it with that id and waits for nothing
  join              wait for the async requests
  cancel ID         withdraw our request ID with a $/cancel_request
  await ID          wait (at most 60 s) for the client's answer to our
                    request ID (one sent with "id"), report it as request
                    does, then run the steps "on_option" holds for the
                    option it chose, if any ({OPTION_ID: [STEP...]})
  stderr TEXT       a line on standard error
  stderr_big N      one line of N bytes ("e" repeated) on standard error
  stderr_lines N W P  N lines on standard error, each "P-<i>" (i from 0,
                    three digits) padded with "." to W bytes
  sleep S           wait S seconds
  shell C           run the shell command C ("command") to its end;
                    "session": true runs it in a session of its own
  exit CODE         exit at once
  wait_cancel       wait for session/cancel, then go on
  reply R           answer the prompt with result R now (default at the end:
                    {"stopReason": "end_turn"}); "null": true answers with
                    the result null
  reply_error E     answer the prompt with error object E
  no_reply          never answer the prompt
  duplicate_reply   answer the prompt twice
  string_id_reply   first answer with the id as a string, then properly
  wait_file PATH    wait (at most 60 s) until the file PATH exists
  oversized_update  one tool_call_update of call "call" with status
                    "completed", larger than a runner passes on whole:
                    "blocks": N one-letter text blocks, "locations": N
                    locations, or "bytes": N one text block of about N bytes
  padded H N T      one line: the text H, N bytes "p", then the text T
                    ({session} in H and T reads as the session id, {rid}
                    as the id of a request of ours);
                    "gate": PATH writes the end only once the file PATH
                    exists; nothing else is written meanwhile. "request":
                    true makes it a request of ours: its reply comes back
                    as with request
  overlong_reply N  answer the prompt with one line of about N bytes: its
                    result {"stopReason": "end_turn"} padded by a member
                    "pad" (the id first, as SDKs write it)
  edit_calls N      N edit tool calls, each a tool_call with a three-field
                    rawInput, then its completed tool_call_update with one
                    diff block and one location (see long_turn_lines)
  wide_locations N  one tool call whose completed update carries N locations
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

OUT = sys.stdout.buffer
WRITE = threading.Lock()
SESSION = "sess_1"


PREPARED = {}


def prepared_updates(n):
    """The lines of N message chunks, built on first use only."""
    if n not in PREPARED:
        PREPARED[n] = b"".join(
            json.dumps({"jsonrpc": "2.0", "method": "session/update",
                        "params": {"sessionId": SESSION,
                                   "update": {"sessionUpdate": "agent_message_chunk",
                                              "content": {"type": "text", "text": str(i)}}}},
                       separators=(",", ":")).encode() + b"\n"
            for i in range(n))
    return PREPARED[n]


# --- long turns: many tool calls, or one call with a very wide update ---

LONG_TURN_OPS = ("edit_calls", "wide_locations")


def long_turn_lines(step, session=SESSION):
    """The session/update lines of a long turn's step, built as one blob."""
    def line(update):
        return json.dumps({"jsonrpc": "2.0", "method": "session/update",
                           "params": {"sessionId": session, "update": update}},
                          separators=(",", ":")).encode() + b"\n"

    out = []
    n = int(step["n"])
    if step["op"] == "edit_calls":
        for i in range(n):
            path = "/work/src/file_%05d.txt" % i
            out.append(line({"sessionUpdate": "tool_call", "toolCallId": "edit-%d" % i,
                             "title": "Edit file_%05d.txt" % i, "kind": "edit",
                             "status": "pending",
                             "rawInput": {"file_path": path, "old_string": "old %d" % i,
                                          "new_string": "new %d" % i}}))
            out.append(line({"sessionUpdate": "tool_call_update", "toolCallId": "edit-%d" % i,
                             "status": "completed",
                             "content": [{"type": "diff", "path": path,
                                          "oldText": "old %d\n" % i,
                                          "newText": "new %d\n" % i}],
                             "locations": [{"path": path, "line": 1}]}))
    else:
        out.append(line({"sessionUpdate": "tool_call", "toolCallId": "wide-1",
                         "title": "Search everywhere", "kind": "search", "status": "pending"}))
        out.append(line({"sessionUpdate": "tool_call_update", "toolCallId": "wide-1",
                         "status": "completed",
                         "locations": [{"path": "/work/src/f%d.txt" % (i % 97), "line": i + 1}
                                       for i in range(n)]}))
    return b"".join(out)


def write_raw(data):
    write_parts([data])


def write_parts(parts):
    """The byte strings `parts` written in one go, as one piece of output."""
    with WRITE:
        try:
            for part in parts:
                OUT.write(part)
            OUT.flush()
        except BrokenPipeError:
            # The client closed our stdout (as it does after a line it
            # refuses): end without a traceback, which its error report
            # would otherwise carry as our stderr.
            os._exit(1)


def send(msg):
    write_raw(json.dumps(msg, separators=(",", ":")).encode() + b"\n")


# ---- oversized updates and gates (for the runner's message bounds) --------


def oversized_update_parts(step):
    """The pieces of one oversized tool_call_update line, built as bytes (a
    few MiB of JSON objects or one block of tens of MiB are too slow and too
    large to go through json.dumps) and written one after another, so no
    joined copy of the line is held."""
    head = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s",'
            '"update":{"sessionUpdate":"tool_call_update","toolCallId":%s,'
            '"status":"completed"' % (SESSION, json.dumps(step["call"]))).encode()
    if "blocks" in step:
        block = b'{"type":"content","content":{"type":"text","text":"a"}}'
        return [head, b',"content":[', b",".join([block] * int(step["blocks"])), b"]}}}\n"]
    if "locations" in step:
        location = b'{"path":"src/a.txt"}'
        return [head, b',"locations":[', b",".join([location] * int(step["locations"])),
                b"]}}}\n"]
    return [head, b',"content":[{"type":"content","content":{"type":"text","text":"',
            b"x" * int(step["bytes"]), b'"}}]}}}\n']


def write_padded(step, rid=None):
    """The step's padded line, held as one piece of output while its end
    waits for the gate."""
    def text(t):
        return t.replace("{session}", SESSION).replace("{rid}", json.dumps(rid)).encode()

    with WRITE:
        try:
            OUT.write(text(step["head"]) + b"p" * int(step["n"]))
            OUT.flush()
            if step.get("gate"):
                wait_for_file(step["gate"])
            OUT.write(text(step["tail"]) + b"\n")
            OUT.flush()
        except BrokenPipeError:
            os._exit(1)


def overlong_reply_parts(rid, n):
    """The pieces of one prompt answer line of about `n` bytes."""
    head = ('{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn","pad":"'
            % json.dumps(rid)).encode()
    return [head, b"p" * max(0, n - len(head) - 4), b'"}}\n']


def wait_for_file(path):
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


class Agent:
    def __init__(self, scenario):
        self.scenario = scenario
        self.next_id = 1000
        self.replies = {}
        self.reply_cv = threading.Condition()
        self.cancelled = threading.Event()
        self._options = None  # the agent's own config options, once one is set
        self.mode = None  # the session's mode, with "mode_file"
        self._state = None  # the session's mode and model, with "one_state"

    def request(self, method, params):
        with self.reply_cv:
            self.next_id += 1
            rid = self.next_id
        send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        with self.reply_cv:
            while rid not in self.replies:
                self.reply_cv.wait()
            return self.replies.pop(rid)

    def await_reply(self, rid, seconds=60):
        deadline = time.monotonic() + seconds
        with self.reply_cv:
            while rid not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.reply_cv.wait(left)
            return self.replies.pop(rid)

    def update(self, update, session=SESSION):
        if update.get("sessionUpdate") == "current_mode_update":
            self.mode = update.get("currentModeId") or update.get("modeId")
        if self.scenario.get("one_state") and session == SESSION:
            kind = update.get("sessionUpdate")
            if kind == "current_mode_update":
                self.set_state("mode", self.mode)
            elif kind == "current_model_update":
                self.set_state("model", update.get("currentModelId") or update.get("modelId"))
        send({"jsonrpc": "2.0", "method": "session/update",
              "params": {"sessionId": session, "update": update}})
        if session == SESSION and update.get("sessionUpdate") == "agent_message_chunk":
            self.remember("assistant", (update.get("content") or {}).get("text", ""))

    # ---- the session's mode across processes ----

    def session_in_mode(self, result, loading):
        """`result` (a session/new or session/load answer) in the session's mode."""
        path = self.scenario.get("mode_file")
        if not path or not isinstance(result, dict) or "error" in result:
            return result
        result = json.loads(json.dumps(result))
        mode = (result.get("modes") or {}).get("currentModeId")
        if loading:
            try:
                with open(path) as f:
                    lines = [line.strip() for line in f if line.strip()]
                if lines:
                    mode = lines[-1]
            except FileNotFoundError:
                pass
        self.mode = mode
        if mode and result.get("modes"):
            result["modes"]["currentModeId"] = mode
        for o in result.get("configOptions") or []:
            if mode and o.get("category") == "mode":
                o["currentValue"] = mode
        return result

    # ---- the session's history across processes, and its replay ----

    def remember(self, role, text):
        path = self.scenario.get("history_file")
        if not path:
            return
        with WRITE:
            with open(path, "a") as f:
                f.write(json.dumps({"role": role, "text": text}) + "\n")

    def replay_history(self, rid, params):
        session = (params or {}).get("sessionId", SESSION)
        chunks = []
        try:
            with open(self.scenario["history_file"]) as f:
                chunks = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            pass
        kinds = {"user": "user_message_chunk", "assistant": "agent_message_chunk"}
        updates = [{"sessionUpdate": kinds[c["role"]],
                    "content": {"type": "text", "text": c["text"]}} for c in chunks]
        result = self.session_in_mode(self.scenario.get("session_new", {"sessionId": SESSION}),
                                      True)
        answer = {"jsonrpc": "2.0", "id": rid, "result": result}
        if self.scenario.get("load_replay") != "answer_first":
            for u in updates:
                send({"jsonrpc": "2.0", "method": "session/update",
                      "params": {"sessionId": session, "update": u}})
            send(answer)
            return
        for u in updates[:1]:
            send({"jsonrpc": "2.0", "method": "session/update",
                  "params": {"sessionId": session, "update": u}})
        send(answer)
        time.sleep(float(self.scenario.get("load_replay_gap", 0.05)))
        for u in updates[1:]:
            send({"jsonrpc": "2.0", "method": "session/update",
                  "params": {"sessionId": session, "update": u}})

    def replay_after_answer(self, rid, params):
        spec = self.scenario["load_replay_after"]
        session = (params or {}).get("sessionId", SESSION)
        if self.scenario.get("history_file"):
            self.replay_history(rid, params)
        else:
            send({"jsonrpc": "2.0", "id": rid,
                  "result": self.session_in_mode(
                      self.scenario.get("session_new", {"sessionId": SESSION}), True)})

        def replay():
            for i in range(int(spec.get("chunks", 0))):
                time.sleep(float(spec.get("pace", 0.05)))
                send({"jsonrpc": "2.0", "method": "session/update",
                      "params": {"sessionId": session,
                                 "update": {"sessionUpdate": "agent_message_chunk",
                                            "content": {"type": "text",
                                                        "text": "replayed-%d " % i}}}})
                if spec.get("marks"):
                    with open(spec["marks"], "a") as f:
                        f.write("%d\n" % i)

        threading.Thread(target=replay, daemon=True).start()

    # ---- the mode and the model as one state ("one_state") ----

    def state(self):
        if self._state is None:
            new = self.scenario.get("session_new") or {}
            self._state = {"mode": (new.get("modes") or {}).get("currentModeId"),
                           "model": (new.get("models") or {}).get("currentModelId")}
        return self._state

    def set_state(self, category, value):
        """Moves `category` ("mode", "model" or an option id) to `value`:
        the option of that category or id and the mode or model follow;
        returns the category ("mode" or "model") the value moved, if any."""
        moved = category if category in ("mode", "model") else None
        for o in self.options():
            if o.get("id") == category or o.get("category") == category:
                o["currentValue"] = value
                if o.get("category") in ("mode", "model"):
                    moved = o["category"]
        if moved:
            self.state()[moved] = value
        return moved

    def set_in_one_state(self, rid, method, params):
        params = params or {}
        if method == "session/set_mode":
            moved = self.set_state("mode", params.get("modeId", ""))
        elif method == "session/set_model":
            moved = self.set_state("model", params.get("modelId", ""))
        else:
            moved = self.set_state(params.get("configId", ""), params.get("value", ""))
        if moved == "mode":
            self.mode = self.state()["mode"]
        send({"jsonrpc": "2.0", "method": "session/update",
              "params": {"sessionId": SESSION, "update": {
                  "sessionUpdate": "config_option_update", "configOptions": self.options()}}})
        if moved == "mode":
            send({"jsonrpc": "2.0", "method": "session/update", "params": {
                "sessionId": SESSION,
                "update": {"sessionUpdate": "current_mode_update",
                           "currentModeId": self.state()["mode"]}}})
        elif moved == "model":
            send({"jsonrpc": "2.0", "method": "session/update", "params": {
                "sessionId": SESSION,
                "update": {"sessionUpdate": "current_model_update",
                           "currentModelId": self.state()["model"]}}})
        send({"jsonrpc": "2.0", "id": rid, "result": {}})

    # ---- modes confirmed through the other view ----

    def options(self):
        if self._options is None:
            new = self.scenario.get("session_new") or {}
            self._options = json.loads(json.dumps(new.get("configOptions") or []))
        return self._options

    def set_mode_via_option(self, rid, params):
        mode = (params or {}).get("modeId", "")
        for o in self.options():
            if o.get("id") == self.scenario["mode_via_option"]:
                o["currentValue"] = mode
        self.update({"sessionUpdate": "config_option_update", "configOptions": self.options()})
        send({"jsonrpc": "2.0", "id": rid, "result": {}})

    def set_option_via_mode(self, rid, params):
        value = (params or {}).get("value", "")
        for o in self.options():
            if o.get("id") == params.get("configId"):
                o["currentValue"] = value
        self.update({"sessionUpdate": "current_mode_update", "currentModeId": value})
        send({"jsonrpc": "2.0", "id": rid, "result": {}})

    def report(self, step):
        params = step.get("params", {})
        if "id" in step:  # a request with a chosen id (null: a notification)
            send({"jsonrpc": "2.0", "id": step["id"], "method": step["method"], "params": params})
            return
        got = self.request(step["method"], params)
        self.update({"sessionUpdate": "agent_message_chunk",
                     "content": {"type": "text",
                                 "text": json.dumps(got, sort_keys=True, separators=(",", ":"))}})

    def run_steps(self, rid, steps, default_result=None):
        replied = False
        pending = []
        if default_result is None:
            default_result = {"stopReason": "end_turn"}

        def reply(result=None, error=None, id_value=rid, null=False):
            msg = {"jsonrpc": "2.0", "id": id_value}
            if error is not None:
                msg["error"] = error
            else:
                msg["result"] = None if null else (
                    result if result is not None else default_result)
            send(msg)

        for step in steps:
            op = step.get("op")
            if op == "update":
                self.update(step["update"], step.get("session", SESSION))
            elif op == "updates":
                for i in range(int(step["n"])):
                    self.update({"sessionUpdate": "agent_message_chunk",
                                 "content": {"type": "text", "text": str(i)}})
            elif op == "raw":
                write_raw(step["text"].encode("latin-1"))
            elif op == "burst":
                write_raw(prepared_updates(int(step["n"])))
            elif op in LONG_TURN_OPS:
                write_raw(long_turn_lines(step, step.get("session", SESSION)))
            elif op == "big":
                head = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s",'
                        '"update":{"sessionUpdate":"agent_message_chunk","content":'
                        '{"type":"text","text":"' % SESSION).encode()
                tail = b'"}}}}'
                if "text_bytes" in step:
                    unit = step.get("unit", "x")
                    text = (json.dumps(unit)[1:-1].encode() *
                            (int(step["text_bytes"]) // len(unit.encode())))
                else:
                    text = b"x" * (int(step["n"]) - len(head) - len(tail))
                write_raw(head + text + tail + b"\n")
            elif op == "request":
                if step.get("async"):
                    t = threading.Thread(target=self.report, args=(step,), daemon=True)
                    t.start()
                    pending.append(t)
                else:
                    self.report(step)
            elif op == "cancel":
                send({"jsonrpc": "2.0", "method": "$/cancel_request",
                      "params": {"id": step["id"]}})
            elif op == "await":
                got = self.await_reply(step["id"])
                if got is not None:
                    self.update({"sessionUpdate": "agent_message_chunk",
                                 "content": {"type": "text",
                                             "text": json.dumps(got, sort_keys=True,
                                                                separators=(",", ":"))}})
                    outcome = (got.get("result") or {}).get("outcome") or {}
                    then = step.get("on_option", {}).get(outcome.get("optionId"))
                    if then:
                        self.run_steps(None, then)
            elif op == "join":
                for t in pending:
                    t.join()
                pending.clear()
            elif op == "stderr":
                sys.stderr.write(step["text"] + "\n")
                sys.stderr.flush()
            elif op == "stderr_big":
                sys.stderr.buffer.write(b"e" * int(step["n"]) + b"\n")
                sys.stderr.buffer.flush()
            elif op == "stderr_lines":
                width = int(step["width"])
                for i in range(int(step["n"])):
                    text = "%s-%03d" % (step["prefix"], i)
                    sys.stderr.write(text + "." * max(0, width - len(text)) + "\n")
                sys.stderr.flush()
            elif op == "sleep":
                time.sleep(float(step["s"]))
            elif op == "shell":
                # The agent's own command, run to its end (what it put in
                # the background stays behind); "session": true runs it in
                # a session of its own, as agents run their tool shells.
                subprocess.run(["/bin/sh", "-c", step["command"]], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=bool(step.get("session")))
            elif op == "exit":
                sys.stderr.flush()
                os._exit(int(step.get("code", 0)))
            elif op == "wait_cancel":
                self.cancelled.wait()
            elif op == "reply":
                reply(result=step.get("result"), null=bool(step.get("null")))
                replied = True
            elif op == "reply_error":
                reply(error=step["error"])
                replied = True
            elif op == "no_reply":
                replied = True
            elif op == "duplicate_reply":
                reply()
                reply()
                replied = True
            elif op == "string_id_reply":
                reply(id_value=str(rid))
                reply()
                replied = True
            elif op == "wait_file":
                wait_for_file(step["path"])
            elif op == "oversized_update":
                write_parts(oversized_update_parts(step))
            elif op == "padded" and step.get("request"):
                with self.reply_cv:
                    self.next_id += 1
                    req = self.next_id
                write_padded(step, req)
                with self.reply_cv:
                    while req not in self.replies:
                        self.reply_cv.wait()
                    got = self.replies.pop(req)
                self.update({"sessionUpdate": "agent_message_chunk",
                             "content": {"type": "text",
                                         "text": json.dumps(got, sort_keys=True,
                                                            separators=(",", ":"))}})
            elif op == "padded":
                write_padded(step)
            elif op == "overlong_reply":
                write_parts(overlong_reply_parts(rid, int(step["n"])))
                replied = True
        if not replied and rid is not None:
            reply()

    def prompt_steps(self, params):
        found = None
        for block in (params or {}).get("prompt", []):
            text = block.get("text", "") if isinstance(block, dict) else ""
            if text.startswith("steps:"):
                return json.loads(text[len("steps:"):])
            # A prompt wrapped in first-turn notes or a history hand-over:
            # the new message comes last, after the earlier ones.
            at = text.rfind("steps:[")
            if at >= 0:
                found = json.JSONDecoder().raw_decode(text[at + len("steps:"):])[0]
        if found is not None:
            return found
        queued = self.scenario.get("prompts")
        if queued:
            return queued.pop(0)
        return self.scenario.get("prompt", [])

    def handle(self, msg):
        method = msg.get("method")
        rid = msg.get("id")
        params = msg.get("params")
        if self.scenario.get("received_log"):
            with open(self.scenario["received_log"], "a") as f:
                f.write(json.dumps(msg, sort_keys=True, separators=(",", ":")) + "\n")
        if method is None:
            if os.environ.get("ACP_AGENT_REPLIES"):
                with open(os.environ["ACP_AGENT_REPLIES"], "a") as f:
                    f.write(json.dumps(msg, sort_keys=True, separators=(",", ":")) + "\n")
            with self.reply_cv:
                self.replies[rid] = msg
                self.reply_cv.notify_all()
            return
        if self.scenario.get("methods_log"):
            with open(self.scenario["methods_log"], "a") as f:
                f.write(json.dumps({"method": method, "params": params}) + "\n")
        hooked = self.scenario.get("methods", {}).get(method)
        if hooked is not None and rid is not None:
            default = {}
            if method in ("session/new", "session/load"):
                default = self.scenario.get("session_new", {"sessionId": SESSION})
            threading.Thread(target=self.run_steps, args=(rid, hooked, default),
                             daemon=True).start()
            return
        if method == "initialize":
            init = self.scenario.get("initialize")
            if init == "never":
                return
            if isinstance(init, dict) and "error" in init:
                send({"jsonrpc": "2.0", "id": rid, "error": init["error"]})
                return
            result = init if isinstance(init, dict) else {
                "protocolVersion": 1,
                "agentCapabilities": {"loadSession": True},
                "agentInfo": {"name": "scripted-agent", "version": "0.1"},
                "_meta": {"steering": {"supported": True}},
            }
            if init is None and "prompt_capabilities" in self.scenario:
                result = dict(result, agentCapabilities=dict(
                    result["agentCapabilities"],
                    promptCapabilities=self.scenario["prompt_capabilities"]))
            if self.scenario.get("echo_host_offer"):
                caps = (params or {}).get("clientCapabilities") or {}
                offer = (caps.get("_meta") or {}).get("velmora")
                if offer is not None:
                    result = dict(result)
                    result["_meta"] = dict(result.get("_meta") or {}, velmora=offer)
            send({"jsonrpc": "2.0", "id": rid, "result": result})
        elif method == "session/load" and self.scenario.get("load_replay_after"):
            self.replay_after_answer(rid, params)
        elif method == "session/load" and self.scenario.get("history_file"):
            self.replay_history(rid, params)
        elif (method in ("session/set_mode", "session/set_model", "session/set_config_option")
              and self.scenario.get("one_state")):
            self.set_in_one_state(rid, method, params)
        elif method == "session/set_mode" and self.scenario.get("mode_via_option"):
            self.set_mode_via_option(rid, params)
        elif (method == "session/set_config_option" and self.scenario.get("option_via_mode")
              and (params or {}).get("configId") == self.scenario["option_via_mode"]):
            self.set_option_via_mode(rid, params)
        elif method in ("session/new", "session/load"):
            result = self.session_in_mode(self.scenario.get("session_new", {"sessionId": SESSION}),
                                          method == "session/load")
            if isinstance(result, dict) and "error" in result:
                send({"jsonrpc": "2.0", "id": rid, "error": result["error"]})
                return
            send({"jsonrpc": "2.0", "id": rid, "result": result})
        elif method == "session/prompt":
            if self.scenario.get("one_state"):
                with open(self.scenario["one_state"], "a") as f:
                    f.write(json.dumps(self.state(), sort_keys=True) + "\n")
            if self.scenario.get("mode_file"):
                with open(self.scenario["mode_file"], "a") as f:
                    f.write(str(self.mode) + "\n")
            if self.scenario.get("prompt_log"):
                with open(self.scenario["prompt_log"], "a") as f:
                    f.write(json.dumps((params or {}).get("prompt", [])) + "\n")
            self.remember("user", "".join(
                b.get("text", "") for b in (params or {}).get("prompt", [])
                if isinstance(b, dict) and b.get("type") == "text"))
            self.cancelled.clear()
            steps = self.prompt_steps(params)
            threading.Thread(target=self.run_steps, args=(rid, steps), daemon=True).start()
        elif method == "session/cancel":
            self.cancelled.set()
        elif method == "_session/steering":
            result = self.scenario.get("steering", {"outcome": "injected"})
            if isinstance(result, list):  # one answer per call, in order
                result = result.pop(0) if result else {"outcome": "injected"}
            send({"jsonrpc": "2.0", "id": rid, "result": result})
        elif rid is not None:
            if method == "session/set_mode":
                self.mode = (params or {}).get("modeId", self.mode)
            send({"jsonrpc": "2.0", "id": rid, "result": {}})


LEFTOVER_CODE = """
import os, signal, sys, time
role, path, delay, ready = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
    signal.signal(sig, signal.SIG_IGN)
if role == "session":
    os.setsid()
    if os.fork():
        os._exit(0)
os.write(ready, (str(os.getpid()) + "\\n").encode())
os.close(ready)
time.sleep(delay)
try:
    sys.stdout.write("still here\\n")
    sys.stdout.flush()
except OSError:
    pass
with open(path + "." + role + ".written", "w") as f:
    f.write("written after the delay\\n")
"""


def start_leftovers(path):
    delay = os.environ.get("ACP_AGENT_LEFTOVER_DELAY", "30")
    pids = {}
    for role in ("writer", "session"):
        ready_r, ready_w = os.pipe()
        # The writer's stdout is a pipe of ours, closed when we die.
        starter = subprocess.Popen(
            [sys.executable, "-c", LEFTOVER_CODE, role, path, delay, str(ready_w)],
            pass_fds=(ready_w,), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if role == "writer" else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(ready_w)
        with os.fdopen(ready_r) as ready:
            pids[role] = int(ready.readline())
        if role == "session":
            starter.wait()
    with open(path + ".tmp", "w") as f:
        json.dump(pids, f)
    os.rename(path + ".tmp", path)


SETUP_PIECES = 20
SETUP_END = "end of setup\n"


def set_up(path, seconds):
    try:
        with open(path) as f:
            have = f.read()
    except FileNotFoundError:
        have = None
    if have is not None:
        if have.endswith(SETUP_END):
            return
        sys.stderr.write("broken setup: %s\n" % path)
        sys.stderr.flush()
        os._exit(1)
    terminated = []
    if os.environ.get("ACP_AGENT_SETUP_TERM") == "cut":
        old = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    else:
        old = signal.signal(signal.SIGTERM, lambda *_: terminated.append(True))
    with open(path, "w") as f:
        for i in range(SETUP_PIECES):
            f.write("piece %d\n" % i)
            f.flush()
            time.sleep(seconds / SETUP_PIECES)
        f.write(SETUP_END)
    if terminated:
        os._exit(143)
    signal.signal(signal.SIGTERM, old)


def main():
    scenario = {}
    path = os.environ.get("ACP_AGENT_SCENARIO")
    if path:
        with open(path) as f:
            scenario = json.load(f)
    if os.environ.get("ACP_AGENT_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif os.environ.get("ACP_AGENT_SIGNALFILE"):
        def record(signum, _frame):
            with open(os.environ["ACP_AGENT_SIGNALFILE"], "a") as f:
                f.write(signal.Signals(signum).name + "\n")
            os._exit(128 + signum)
        signal.signal(signal.SIGTERM, record)
        signal.signal(signal.SIGINT, record)
    grandchild = None
    pidfile = os.environ.get("ACP_AGENT_PIDFILE")
    if os.environ.get("ACP_AGENT_GRANDCHILD") == "1":
        # It says when it ignores SIGTERM, so a stop never races its start.
        ready_r, ready_w = os.pipe()
        grandchild = subprocess.Popen(
            [sys.executable, "-c",
             "import os,signal,sys,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
             "os.write(int(sys.argv[1]), b'1')\ntime.sleep(300)", str(ready_w)],
            pass_fds=(ready_w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).pid
        os.close(ready_w)
        os.read(ready_r, 1)
        os.close(ready_r)
    if pidfile:
        # Two launches at once may share the file: each writes its own.
        tmp = "%s.%d.tmp" % (pidfile, os.getpid())
        with open(tmp, "w") as f:
            json.dump({"pid": os.getpid(), "pgid": os.getpgid(0), "grandchild": grandchild,
                       "cwd": os.getcwd()}, f)
        os.rename(tmp, pidfile)

    if os.environ.get("ACP_AGENT_SETUP"):
        set_up(os.environ["ACP_AGENT_SETUP"],
               float(os.environ.get("ACP_AGENT_SETUP_SECONDS", "4")))

    if os.environ.get("ACP_AGENT_LEFTOVERS"):
        start_leftovers(os.environ["ACP_AGENT_LEFTOVERS"])

    holder_file = os.environ.get("ACP_AGENT_STDERR_HOLDER")
    if holder_file:
        # Without the mark the agent was given, as after `env -i`: nothing
        # but its own end closes the pipe.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import time\ntime.sleep(300)"], start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            env={k: v for k, v in os.environ.items() if k != "VELMORA_AGENT_MARK"})
        with open(holder_file + ".tmp", "w") as f:
            f.write(str(holder.pid))
        os.rename(holder_file + ".tmp", holder_file)

    envfile = os.environ.get("ACP_AGENT_ENVFILE")
    if envfile:
        with open(envfile + ".tmp", "w") as f:
            json.dump(sorted(os.environ.keys()), f)
        os.rename(envfile + ".tmp", envfile)

    agent = Agent(scenario)
    if scenario.get("on_start"):
        agent.run_steps(None, scenario["on_start"])
    for line in sys.stdin.buffer:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        agent.handle(msg)


if __name__ == "__main__":
    main()
