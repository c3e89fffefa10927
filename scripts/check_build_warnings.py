#!/usr/bin/env python3
"""Fails when a build log holds a compiler warning about the project's own
code.

Usage: check_build_warnings.py SOURCE_ROOT BUILD_LOG

Own code is any file under src/, cmd/, tests/, bench/ or fuzz/ of the
source tree, named relative to the build folder (../src/a.cc), relative to
the tree, or by its absolute path. Third-party headers come in as system
headers and never warn; a warning about a file elsewhere (/usr/include, the
linker's) is not ours and is left alone.

The flags stay as they are, so the objects CI builds are the ones a
developer's build finds in the shared ccache; ccache replays a cached
compile's warnings, so a build served from the cache reports them too.
Prints each finding and exits 1 when there is one. It checks its own
matcher on a few samples first.
"""

import os
import re
import sys

OWN_DIRS = ("src", "cmd", "tests", "bench", "fuzz")
COLOUR = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
WARNING = re.compile(r"^(?P<path>[^\s:][^:]*):\d+(?::\d+)?: warning: ")


def own_file(path, root):
    if os.path.isabs(path):
        rel = os.path.relpath(os.path.normpath(path), root)
        if rel.startswith(".."):
            return False
    else:
        rel = os.path.normpath(path)
        while rel.startswith("../"):
            rel = rel[3:]
    return rel.split(os.sep, 1)[0] in OWN_DIRS


def findings(lines, root):
    out = []
    for line in lines:
        line = COLOUR.sub("", line.rstrip("\n"))
        m = WARNING.match(line)
        if m and own_file(m.group("path"), root):
            out.append(line)
    return out


def samples_hold():
    root = "/repo"
    ours = [
        "../src/base/launch_secrets_test.cc:240:8: warning: suggest explicit braces "
        "[-Wdangling-else]",
        "../tests/integration/a_test.cc:829:26: warning: loop variable 'path' "
        "[-Wrange-loop-construct]",
        "/repo/bench/x_bench.cc:3:1: warning: unused",
        "cmd/velmora/main.cc:1: warning: something",
        "\x1b[01m\x1b[K../fuzz/f.cc:2:3:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kx",
    ]
    theirs = [
        "/usr/include/boost/asio.hpp:10:2: warning: deprecated",
        "/elsewhere/src/a.cc:1:1: warning: another tree",
        "ld.lld: warning: something of the linker",
        "../src/a.cc:3:4: note: in expansion of macro",
        "../src/a.cc:3:4: error: not a warning",
        "../third_party/x.cc:1:1: warning: not ours",
        "In file included from ../src/a.cc:3:",
    ]
    return len(findings(ours, root)) == len(ours) and not findings(theirs, root)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if not samples_hold():
        print("check_build_warnings: the matcher fails its own samples", file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        found = findings(f, root)
    for line in found:
        print(line)
    if found:
        print(f"check_build_warnings: {len(found)} warning(s) in the project's own code",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
