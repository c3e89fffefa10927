#!/usr/bin/env python3
"""A stand-in for velmora-runner as the server's supervisor starts it.

  runner_child.py MODE --engine-url URL --runner-id ID [--acp] [--trust-all-paths]
                  [--mcp-base-url URL]

Started through the small wrappers beside it (runner_child_dial and so on),
which the tests name in VELMORA_RUNNER_BIN, since the supervisor chooses the
arguments. Each start, signal and grandchild is appended as one JSON line to
the file named by VELMORA_FAKE_CHILD_LOG (when set), with the process id and
time.monotonic() (the clock the tests measure with):

  start {argv, token, token_keys, pgid}   the command line and the connect token seen
  grandchild {child}                      a process left in the child's group
  sigterm                                 SIGTERM arrived
  exit {code}                             the child ends by itself

Modes:
  dial          dial in with the token, say hello, answer every request with
                {"ok": true} until the connection ends; SIGTERM ends it at once
  exit          exit at once with status 3
  grandchild    start `sleep 300` in the child's own group, then exit
  ignore_term   like dial, but with a grandchild and SIGTERM ignored
  never_dial    never connect; SIGTERM ends it
  vanish        delete the wrapper that started it, then exit, so every later
                start fails
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_runner  # noqa: E402
import wslib  # noqa: E402


def record(event, **fields):
    path = os.environ.get("VELMORA_FAKE_CHILD_LOG")
    if not path:
        return
    fields.update(event=event, pid=os.getpid(), t=time.monotonic())
    with open(path, "a") as f:
        f.write(json.dumps(fields) + "\n")


def flag(args, name):
    return args[args.index(name) + 1] if name in args else ""


def dial(args):
    url = flag(args, "--engine-url")
    runner_id = flag(args, "--runner-id")
    headers = ["Authorization: Bearer " + os.environ.get("VELMORA_RUNNER_TOKEN", "")]
    peer = wslib.connect(url + "?runner_id=" + runner_id, headers)
    runner = fake_runner.Runner(peer, runner_id)
    try:
        runner.run([["hello"], ["wait_close"]])
    except fake_runner.Ended:
        pass


def grandchild():
    child = subprocess.Popen(["sleep", "300"])
    record("grandchild", child=child.pid)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    # What fake_runner prints would land in the server's own output.
    sys.stdout = open(os.devnull, "w")

    def on_term(signum, frame):
        record("sigterm")
        if mode != "ignore_term":
            os._exit(0)

    # The handler comes first: a SIGTERM that follows the "start" line is
    # always recorded, however slowly this interpreter started.
    signal.signal(signal.SIGTERM, on_term)
    record("start", argv=args, token=os.environ.get("VELMORA_RUNNER_TOKEN"),
           token_keys=[k for k in os.environ if k.strip().upper() == "VELMORA_RUNNER_TOKEN"],
           pgid=os.getpgid(0))
    if mode == "dial":
        dial(args)
    elif mode == "exit":
        record("exit", code=3)
        sys.exit(3)
    elif mode == "grandchild":
        grandchild()
        record("exit", code=0)
    elif mode == "ignore_term":
        grandchild()
        dial(args)
        while True:
            time.sleep(1)
    elif mode == "never_dial":
        while True:
            time.sleep(1)
    elif mode == "vanish":
        os.unlink(os.environ["VELMORA_RUNNER_BIN"])
        record("exit", code=0)
    else:
        raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main()
