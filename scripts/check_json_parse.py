#!/usr/bin/env python3
"""Fails when code outside src/base parses JSON text with nlohmann directly.

Usage: check_json_parse.py SOURCE_ROOT

Every JSON text from outside goes through base::ParseJSON or
base::ParseOrderedJSON (src/base/json.h), which refuse deep or huge documents
before a tree grows; a direct nlohmann::json::parse (or ordered_json::parse,
or the same through an alias such as `using Json = nlohmann::json`, or a
binary from_cbor/from_msgpack/...) skips those guards. This script scans the
C++ files under src/ and cmd/, leaving out src/base (the guarded parser
itself), tests (*_test.cc) and test helpers (testing.h, *_testing.h), with
comments and string literals blanked, and prints file:line for each direct
call. It checks its own matcher on a few samples first.
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from cxx_source_scan import blank, gate_main, samples_hold, sources, test_or_under  # noqa: E402

EXCLUDED_DIRS = (os.path.join("src", "base"),)

NLOHMANN_TYPES = {"json", "ordered_json", "basic_json"}
# `using X = ...;` or `typedef ... X;` naming a nlohmann type (or an alias of
# one, such as `Adapter::Json`).
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*([^;]+);|\btypedef\s+([^;]+?)\s+(\w+)\s*;")
CANDIDATE = re.compile(r"::\s*(parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\b")
CALL = re.compile(
    r"\b(\w+)\s*::\s*(parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(")



def is_nlohmann(rhs, names):
    rhs = rhs.strip()
    if "nlohmann" in rhs:
        return True
    last = re.split(r"::|\s", rhs)[-1]
    return last in names


def aliases(texts):
    """Names that stand for nlohmann types anywhere in the scanned tree."""
    names = set(NLOHMANN_TYPES)
    pairs = []
    for text in texts:
        for m in ALIAS.finditer(text):
            if m.group(1):
                pairs.append((m.group(1), m.group(2)))
            else:
                pairs.append((m.group(4), m.group(3)))
    grew = True
    while grew:
        grew = False
        for name, rhs in pairs:
            if name not in names and is_nlohmann(rhs, names):
                names.add(name)
                grew = True
    return names


def direct_calls(text, names):
    """(line, call) for each direct parse in the blanked text."""
    found = []
    for m in CALL.finditer(text):
        if m.group(1) in names:
            line = text.count("\n", 0, m.start()) + 1
            found.append((line, m.group(0).rstrip("(").strip()))
    return found


def excluded(rel):
    return test_or_under(rel, EXCLUDED_DIRS)


def self_test():
    samples = [
        ("auto v = nlohmann::json::parse(body);", 1),
        ("using Json = nlohmann::ordered_json;\nJson v = Json::parse(b, nullptr, false);", 1),
        ("using OJ = Adapter::Json;\nstruct Adapter { using Json = nlohmann::json; };\n"
         "auto x = OJ::parse(t);", 1),
        ("typedef nlohmann::json Doc;\nauto d = Doc :: parse (t);", 1),
        ("auto d = json::from_cbor(bytes);", 1),
        ("// Json::parse(body) in a comment\nauto s = \"nlohmann::json::parse(\";", 0),
        ("auto r = R\"(json::parse(x))\";\nauto u = boost::urls::parse_uri(s);", 0),
        ("auto v = Version::parse(s);\nauto w = base::ParseJSON(body);", 0),
    ]
    return samples_hold("check_json_parse", samples,
                        lambda blanked: len(direct_calls(blanked, aliases([blanked]))))


def scan(root):
    files = dict(sources(root))
    # Aliases from the raw text (a commented-out alias only widens the net);
    # only files that mention a parse call at all are blanked and scanned.
    names = aliases(files.values())
    for rel in sorted(files):
        if excluded(rel) or not CANDIDATE.search(files[rel]):
            continue
        for line, call in direct_calls(blank(files[rel]), names):
            yield (f"{rel}:{line}: {call}: parse JSON text with base::ParseJSON or "
                   "base::ParseOrderedJSON (src/base/json.h)")


if __name__ == "__main__":
    sys.exit(gate_main(__doc__, self_test, scan))
