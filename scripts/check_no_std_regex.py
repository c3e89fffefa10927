#!/usr/bin/env python3
"""Fails when product code uses the standard library's <regex>.

Usage: check_no_std_regex.py SOURCE_ROOT

libstdc++'s std::regex matches by recursion, one stack frame or more per
character of the subject, so a long enough text from outside (a request
field, a file) overflows the stack and kills the process. Product code
matches with RE2, which runs in linear time and bounded stack, or with a
plain hand-written scan. This script scans the C++ files under src/ and
cmd/, leaving out tests (*_test.cc) and test helpers (testing.h,
*_testing.h), which may keep std::regex as an oracle, with comments and
string literals blanked, and prints file:line for each include of <regex>,
each name from it (std::regex, std::wregex, std::smatch,
std::sregex_iterator, std::regex_constants, ...) and each unqualified
regex_match, regex_search or regex_replace call. It checks its own matcher
on a few samples first.
"""

import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from cxx_source_scan import blank, gate_main, is_test_source, samples_hold, sources  # noqa: E402

# A `#include <regex>` holds no quote, so it survives the blanking.
USES = re.compile(
    r"#\s*include\s*<regex>"
    r"|\bstd\s*::\s*(?:\w*regex\w*|basic_regex|[wcs]{0,2}match\b|match_results|sub_match)"
    r"|(?<![\w:.>])regex_(?:match|search|replace)\s*\(")



def uses(text):
    """(line, use) for each use of <regex> in the blanked text."""
    found = []
    for m in USES.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        found.append((line, " ".join(m.group(0).rstrip("(").split())))
    return found


def self_test():
    samples = [
        ("#include <regex>\n", 1),
        ("static const std::regex kId(\"^[a-z]+$\");", 1),
        ("std::wregex w; std :: smatch m;", 2),
        ("for (std::sregex_iterator it(b, e, r), end; it != end; ++it) {}", 1),
        ("auto f = std::regex_constants::icase;", 1),
        ("using namespace std;\nbool ok = regex_match(s, r);", 1),
        ("std::match_results<const char*> m; std::sub_match<const char*> s;", 2),
        ("// std::regex is banned here\nauto s = \"std::regex_match(x)\";", 0),
        ("auto r = R\"(#include <regex>)\";\nRE2 re(\"a+\"); RE2::FullMatch(s, re);", 0),
        ("auto it = std::mismatch(a.begin(), a.end(), b.begin());\n"
         "bool regex = true; obj.regex_match(x); re2::regex_search(y);", 0),
    ]
    return samples_hold("check_no_std_regex", samples, lambda blanked: len(uses(blanked)))


def scan(root):
    bad = []
    for rel, text in sources(root):
        if is_test_source(rel) or "regex" not in text:
            continue
        for line, use in uses(blank(text)):
            bad.append((rel, line, use))
    for rel, line, use in sorted(bad):
        yield (f"{rel}:{line}: {use}: std::regex recurses per character; "
               "match with RE2 or a linear scan")


if __name__ == "__main__":
    sys.exit(gate_main(__doc__, self_test, scan))
