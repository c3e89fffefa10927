#!/usr/bin/env python3
"""Runs the README's walk-through as written, so the README cannot drift
from the programs.

  readme_walkthrough.py --source-dir DIR --bin-dir DIR [--keep]

Takes every fenced `sh` block of the README's sections "Sending a first
message" and "A first agent chat" (each up to the next section of its
level), in order, and runs them as one bash script from the checkout's root
against a `velmora api` started here as `make run` starts it (development
environment, development sign-in), on a port of its own that the script
gets as PORT. The script runs twice, each time in a new shell, against the
same server, as a newcomer does who starts again after a slip: each run must
succeed and show every turn answered. Everything the server and the script
write goes to one temporary directory (HOME, TMPDIR and the cache directory
point there); only loopback fakes are involved. Each `curl` fails on an HTTP
error status. Exits 77 (a skip for CTest) when curl or jq is missing, 0 on
success. Python 3 standard library only.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SECTIONS = ("Sending a first message", "A first agent chat")
RUNS = 2
# What each run's output must show, each at least once (a count for some).
EXPECTED = [
    ("event: message_complete", 3),  # two direct-model turns and the agent's
    ('"content":"Still a dot."', 1),
    ('{"active":false}', 1),
    ('\\"optionId\\":\\"allow\\"', 1),  # the agent's answer: the reply it got
    ('"found": true', 1),  # the terminal answered the line
    ('"display_id": "intent-', 1),
]


def sh_blocks(readme, section):
    """The `sh` blocks of the section headed `section`, in order."""
    lines = readme.split("\n")
    start = None
    for i, line in enumerate(lines):
        m = re.match(r"(#+) (.*)$", line)
        if m and m.group(2).strip() == section:
            start, level = i + 1, len(m.group(1))
            break
    if start is None:
        raise SystemExit("README: no section %r" % section)
    blocks, block = [], None
    for line in lines[start:]:
        m = re.match(r"(#+) ", line)
        if block is None and m and len(m.group(1)) <= level:
            break
        if block is None and line.strip() == "```sh":
            block = []
        elif block is not None and line.strip() == "```":
            blocks.append("\n".join(block))
            block = None
        elif block is not None:
            block.append(line)
    if not blocks:
        raise SystemExit("README: section %r has no sh block" % section)
    return blocks


def read_line(proc, seconds):
    deadline = time.monotonic() + seconds
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            raise SystemExit("the server printed no start line in %d s" % seconds)
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise SystemExit("the server ended before its start line")
        buf += chunk
    return buf.split(b"\n", 1)[0].decode()


def stop(proc):
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        try:
            proc.kill()
        except OSError:
            pass
        proc.wait()


def stop_group(proc):
    """Ends `proc` and what is left of its process group, even when `proc`
    itself has exited: its background jobs outlive it."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        proc.poll()  # reaps the leader, which would keep the group alive
        try:
            os.killpg(proc.pid, 0)
        except OSError:
            break  # the group is empty
        time.sleep(0.05)
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--keep", action="store_true", help="leave the temporary directory")
    args = ap.parse_args()
    args.source_dir, args.bin_dir = os.path.abspath(args.source_dir), os.path.abspath(args.bin_dir)
    for tool in ("bash", "curl", "jq", "git"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed (scripts/install-deps.sh installs it)" % tool)
            return 77

    with open(os.path.join(args.source_dir, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    blocks = [b for s in SECTIONS for b in sh_blocks(readme, s)]

    tmp = tempfile.mkdtemp(prefix="velmora-readme-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "TMPDIR": tmp,
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "LANG": "C.UTF-8",
        "PYTHONDONTWRITEBYTECODE": "1",
        "VELMORA_ENV": "development",
        "VELMORA_LOCAL_AUTH_ENABLED": "true",
    }
    # A sanitizer build's options reach the server (and its runner), so
    # their reports are judged as this run's are.
    for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    server = script = None
    try:
        server = subprocess.Popen(
            [os.path.join(args.bin_dir, "velmora"), "api", "-p", "0"],
            cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=open(os.path.join(tmp, "server.err"), "wb"))
        port = json.loads(read_line(server, 60))["port"]

        text = "set -euo pipefail -x\n"
        text += 'curl() { command curl --fail-with-body "$@"; }\n'
        for i, block in enumerate(blocks):
            text += "\n# ---- README block %d\n%s\n" % (i + 1, block)
        path = os.path.join(tmp, "walkthrough.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        for run in range(1, RUNS + 1):
            print("==== run %d of %d" % (run, RUNS), flush=True)
            # The output goes to a file, not a pipe: a background job a
            # failed block leaves behind would hold a pipe open.
            out_path = os.path.join(tmp, "walkthrough-%d.out" % run)
            with open(out_path, "wb") as out_file:
                script = subprocess.Popen(
                    ["bash", path], cwd=args.source_dir, env=dict(env, PORT=str(port)),
                    stdin=subprocess.DEVNULL, stdout=out_file, stderr=subprocess.STDOUT,
                    start_new_session=True)
            try:
                script.wait(timeout=240)
                timed_out = False
            except subprocess.TimeoutExpired:
                timed_out = True
            stop_group(script)  # background jobs the blocks left behind
            with open(out_path, "rb") as f:
                output = f.read().decode("utf-8", "replace")
            sys.stdout.write(output)
            if timed_out:
                print("FAIL: run %d of the walk-through did not end within 240 s" % run)
                return 1
            if script.returncode != 0:
                print("FAIL: run %d of the walk-through ended with status %d"
                      % (run, script.returncode))
                return 1
            missing = [(want, n) for want, n in EXPECTED if output.count(want) < n]
            if missing:
                print("FAIL: not in the output of run %d: %s" % (run, missing))
                return 1
            if "Traceback (most recent call last)" in output:
                print("FAIL: a program of the walk-through printed a traceback in run %d" % run)
                return 1
        print("PASS: %d README blocks ran %d times against one server" % (len(blocks), RUNS))
        return 0
    finally:
        if script is not None:
            stop_group(script)
        if server is not None:
            stop(server)
            with open(os.path.join(tmp, "server.err"), "rb") as f:
                err = f.read()
            if server.returncode not in (0, -signal.SIGTERM):
                sys.stdout.write(err.decode("utf-8", "replace")[-4000:])
        if args.keep:
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
