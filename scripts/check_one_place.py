#!/usr/bin/env python3
"""Fails when product code grows a private copy of an idiom that has one
place in the tree.

Usage: check_one_place.py SOURCE_ROOT

Each rule names the place the idiom lives:
- URLs are split by base/http/url.h and loopback hosts judged by
  base/http/loopback.h: a `find("://")` or an `inet_pton`/`inet_aton` call
  outside src/base/http is a hand-written splitter or address rule.
- Threads are started and joined by base::TaskGroup (base/task.h): a
  `std::thread`, `std::jthread` or `.detach()` outside src/base is a thread
  that nothing named owns (`std::thread::id` and the like are fine).
- Type names are UpperCamel: a `class` or `struct` defined with a name that
  starts lower-case (an elaborated `struct stat st;` is not a definition).
- Text is trimmed by base::Trimmed / base::TrimSpace (base/strings.h): a
  function or lambda named `trim` or `trimmed` is a private copy.
- The store is asked for a port, never cast to its driver: a
  `dynamic_cast` (or `dynamic_pointer_cast`) to `SQLiteStore` or
  `MemoryStore`.

This script scans the C++ files under src/ and cmd/, leaving out tests
(*_test.cc) and test helpers (testing.h, *_testing.h), with comments and
string literals blanked, and prints file:line for each finding. It checks
its own matchers on a few samples first.
"""

import os
import re
import sys

from cxx_source_scan import blank, gate_main, is_test_source, samples_hold, sources

HTTP_DIR = os.path.join("src", "base", "http")
BASE_DIR = os.path.join("src", "base")

# The literal is blanked, so `find(` is matched in the raw text and kept only
# where the blanked text still has the call (not in a comment or literal).
URL_SPLIT = re.compile(r'\b\w*find\s*\(\s*"://"')
INET = re.compile(r"\binet_(?:pton|aton)\s*\(")
THREAD = re.compile(r"\bstd\s*::\s*j?thread\b(?!\s*::)|\.\s*detach\s*\(\s*\)")
LOWER_TYPE = re.compile(
    r"\b(?:class|struct)\s+(?:alignas\s*\([^)]*\)\s*)?(?:\[\[[^\]]*\]\]\s*)?"
    r"([a-z]\w*)\s*(?:final\s*)?(?:\{|:(?!:))")
PRIVATE_TRIM = re.compile(
    r"(?<![\w.:>])(?:trim|trimmed)\s*(?:\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)\s*"
    r"(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{|=\s*\[)")
DRIVER_CAST = re.compile(
    r"\bdynamic(?:_pointer)?_cast\s*<\s*(?:const\s+)?(?:\w+\s*::\s*)*"
    r"(?:SQLiteStore|MemoryStore)\b")


def within(rel, directory):
    return rel == directory or rel.startswith(directory + os.sep)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def findings(raw, rel=None):
    """(line, message) for each finding in the text as written; `rel` None
    applies every rule."""
    blanked = blank(raw)
    found = []
    outside_http = rel is None or not within(rel, HTTP_DIR)
    outside_base = rel is None or not within(rel, BASE_DIR)
    if outside_http:
        for m in URL_SPLIT.finditer(raw):
            # Blanking keeps offsets: the call is code where `find` survives.
            if blanked.startswith(m.group(0).split("(")[0], m.start()):
                found.append((line_of(raw, m.start()),
                              'find("://"): split URLs with base/http/url.h'))
        for m in INET.finditer(blanked):
            found.append((line_of(blanked, m.start()),
                          "inet_pton/inet_aton: judge addresses with base/http/loopback.h "
                          "or base/http/url.h"))
    if outside_base:
        for m in THREAD.finditer(blanked):
            found.append((line_of(blanked, m.start()),
                          f"{' '.join(m.group(0).split())}: start threads through "
                          "base::TaskGroup (base/task.h)"))
    for m in LOWER_TYPE.finditer(blanked):
        found.append((line_of(blanked, m.start()),
                      f"type {m.group(1)}: type names are UpperCamel"))
    for m in PRIVATE_TRIM.finditer(blanked):
        found.append((line_of(blanked, m.start()),
                      "private trim: use base::Trimmed or base::TrimSpace (base/strings.h)"))
    for m in DRIVER_CAST.finditer(blanked):
        found.append((line_of(blanked, m.start()),
                      "cast to a store driver: ask the store for the port instead"))
    return found


def self_test():
    samples = [
        ('size_t sep = text.find("://");', 1),
        ('auto p = url.rfind ( "://" );', 1),
        ("in_addr a; if (inet_pton(AF_INET, h.c_str(), &a) == 1) {}", 1),
        ("::inet_aton(h.c_str(), &v4);", 1),
        ("std::thread t([] {}); t.detach();", 2),
        ("std::jthread reader([](std::stop_token) {});", 1),
        ("class storeReader final : public Reader {};", 1),
        ("struct partialWorkflow {\n  int x;\n};", 1),
        ("std::string trimmed(std::string_view s) { return std::string(s); }", 1),
        ("static std::string_view trim(std::string_view s) {\n  return s;\n}", 1),
        ("auto trimmed = [](std::string_view s) { return s; };", 1),
        ("std::string trimmed(const std::optional<std::string>& v) {\n  return *v;\n}", 1),
        ("if (auto* s = dynamic_cast<api::SQLiteStore*>(store.get())) {}", 1),
        ("auto m = std::dynamic_pointer_cast<const MemoryStore>(p);", 1),
        # Clean: literals and comments holding the patterns, look-alikes.
        ('// text.find("://") splits; std::thread t; class lower {};\n'
         'auto u = "https://example.com"; auto s = "find(\\"://\\")";', 0),
        ('auto r = R"(std::thread x; inet_pton(a, b, c); struct bad {};)";\n'
         "/* dynamic_cast<SQLiteStore*>(s) */ char c = ':';", 0),
        ('bool has = url.find("//") != npos; auto n = text.find(":");', 0),
        ("std::thread::id owner = std::this_thread::get_id();\n"
         "unsigned n = std::thread::hardware_concurrency();", 0),
        ("struct stat st{};\nif (::stat(p, &st) == 0) {}\nstruct sigaction sa;\n"
         "struct evp_pkey_st;\nstruct fmt::formatter<Error> : fmt::formatter<int> {};", 0),
        ("class StoreReader final : public Reader {};\nstruct Partial {};", 0),
        ("std::string t = base::Trimmed(s); auto v = x.trimmed();\n"
         "bool trimmed = s != base::TrimSpace(s);", 0),
        ("auto* p = dynamic_cast<api::ProjectStore*>(store.get());\n"
         'if (store->Driver() == "sqlite") {}', 0),
    ]
    return samples_hold("check_one_place", samples, lambda text: len(findings(text)), raw=True)


def scan(root):
    for rel, text in sources(root):
        if is_test_source(rel):
            continue
        for line, message in findings(text, rel):
            yield f"{rel}:{line}: {message}"


if __name__ == "__main__":
    sys.exit(gate_main(__doc__, self_test, scan))
