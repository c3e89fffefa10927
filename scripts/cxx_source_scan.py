"""What the source checks of scripts/ share: the C++ files they read and a
text with its comments and literals blanked.

A check imports this beside itself (`import cxx_source_scan`), walks
`sources(root)` and matches its pattern in `blank(text)`, whose line numbers
are those of the file.
"""

import os
import re
import sys

ROOTS = ("src", "cmd")
SOURCE_SUFFIXES = (".cc", ".h")

# Comments, raw strings, string and char literals, in one pass.
LITERALS = re.compile(
    r'//[^\n]*|/\*.*?(?:\*/|\Z)|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"?|'
    r"'(?:\\.|[^'\\\n])*'?",
    re.S)


def blank(text):
    """The text with comments and string/char literals replaced by spaces,
    newlines kept, so line numbers stay right."""
    return LITERALS.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def is_test_source(rel):
    """Tests (*_test.cc) and test helpers (testing.h, *_testing.h)."""
    base = os.path.basename(rel)
    return base.endswith("_test.cc") or base == "testing.h" or base.endswith("_testing.h")


def test_or_under(rel, dirs):
    """A test source, or a file in one of `dirs` (paths below the tree)."""
    return is_test_source(rel) or any(rel == d or rel.startswith(d + os.sep) for d in dirs)


def sources(root):
    """(path relative to root, text) of each C++ file under src/ and cmd/,
    in a stable order."""
    for top in ROOTS:
        for dirpath, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, root), f.read()


def samples_hold(name, samples, count, raw=False):
    """Whether `count(blanked text)` finds the expected number in each
    (text, expected) sample; prints each that does not. With `raw`, `count`
    gets the text as written (a check that blanks it itself)."""
    ok = True
    for text, want in samples:
        got = count(text if raw else blank(text))
        if got != want:
            print(f"{name} self-test: {got} found, {want} expected in:\n{text}")
            ok = False
    return ok


def gate_main(doc, self_test, scan):
    """The command line every source check shares: `check.py SOURCE_ROOT`
    runs the self-test, then prints each finding of `scan(root)` (lines of
    text); the status is 2 for a wrong call, 1 for a failed self-test or any
    finding."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    if not self_test():
        return 1
    bad = list(scan(sys.argv[1]))
    for b in bad:
        print(b)
    return 1 if bad else 0
