#!/usr/bin/env python3
"""A background job as agents and users start them, for the process tests.

  agent_job.py PATH ROLE DELAY [SHAPE]

Writes PATH.ROLE.pid (its own pid, once it runs in its final shape), then
after DELAY seconds PATH.ROLE.written. SHAPE:
  plain         as it was started (the caller gives setsid, nohup, & ...)
  ignore-term   also ignores SIGTERM and SIGHUP
  daemon        forks, makes a session, forks again and makes a session
                again, the intermediates exiting at once
"""
import os
import signal
import sys
import time


def main():
    path, role, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    shape = sys.argv[4] if len(sys.argv) > 4 else "plain"
    if shape == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    elif shape == "daemon":
        if os.fork():
            os._exit(0)
        os.setsid()
        if os.fork():
            os._exit(0)
        os.setsid()
    out = path + "." + role
    with open(out + ".pid.tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(out + ".pid.tmp", out + ".pid")
    time.sleep(delay)
    with open(out + ".written", "w") as f:
        f.write("written")


if __name__ == "__main__":
    main()
