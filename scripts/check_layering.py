#!/usr/bin/env python3
"""Checks that every #include crosses only the dependencies CMake declares.

Usage: check_layering.py BUILD_DIR/layering.json

The manifest is written at configure time by velmora_layering_check()
(cmake/Layering.cmake): each target with its folder, sources and declared
libraries. For each C++ file of the tree this script finds the target that
owns it and checks each of its includes:

  - a header of another package of ours must belong to a target the file's
    target declares directly (DEPS, LIBS or TEST_DEPS of velmora_package);
  - a third-party header (libcurl, ICU, Boost, SQLite, OpenSSL, yaml-cpp, RE2,
    gumbo, zlib, fmt, nlohmann-json, CLI11, GoogleTest, Google Benchmark)
    must come from a library the target declares;
  - a package's headers are its public surface, so what they include must be
    among the package's public dependencies (DEPS), not only its private LIBS;
  - a header named *_impl.h is its package's private implementation: it
    may use the package's private libraries, and only files of its own
    folder may include it;
  - an angle include under an unknown folder fails until the library is
    added to THIRD_PARTY below, so a new dependency cannot slip in unchecked.

A dependency reached only through another package does not count: a package
that uses something says so itself, and removing a dependency elsewhere
cannot break it. Test programs may also use what their package declares.

Prints one line per violation (file, line, include, missing dependency) and
exits 1 when there is any.
"""

import json
import os
import re
import sys

# Include prefix -> the CMake targets that provide it. A prefix ending in "/"
# is a folder, one ending in ".h" a single header, any other a name prefix
# ("boost/url" covers <boost/url.hpp> and <boost/url/...>). The longest
# matching prefix wins.
THIRD_PARTY = {
    "curl/": {"CURL::libcurl"},
    "unicode/": {"ICU::uc", "ICU::i18n"},
    "boost/url": {"Boost::url"},
    "boost/": {"Boost::headers", "Boost::boost"},
    "sqlite3.h": {"SQLite::SQLite3"},
    "sqlite3ext.h": {"SQLite::SQLite3"},
    "openssl/ssl.h": {"OpenSSL::SSL"},
    "openssl/tls1.h": {"OpenSSL::SSL"},
    "openssl/": {"OpenSSL::Crypto"},
    "yaml-cpp/": {"yaml-cpp", "yaml-cpp::yaml-cpp"},
    "re2/": {"PkgConfig::RE2"},
    "gumbo.h": {"PkgConfig::GUMBO", "PkgConfig::gumbo"},
    "zlib.h": {"ZLIB::ZLIB"},
    "zconf.h": {"ZLIB::ZLIB"},
    # velmora_base exposes fmt and nlohmann-json in its own interface (errors
    # format with fmt, the JSON helpers take nlohmann values), so declaring
    # base is declaring them.
    "fmt/": {"fmt::fmt", "fmt::fmt-header-only", "velmora_base"},
    "nlohmann/": {"nlohmann_json::nlohmann_json", "velmora_base"},
    "CLI/": {"CLI11::CLI11"},
    "gtest/": {"GTest::gtest"},
    "gmock/": {"GTest::gmock"},
    "benchmark/": {"benchmark::benchmark"},
}

# What an imported target brings with it by definition of its CMake package:
# linking OpenSSL::SSL links OpenSSL::Crypto, and so on.
IMPLIES = {
    "OpenSSL::SSL": {"OpenSSL::Crypto"},
    "Boost::url": {"Boost::headers"},
    "GTest::gmock": {"GTest::gtest"},
    "GTest::gtest_main": {"GTest::gtest"},
    "GTest::gmock_main": {"GTest::gmock", "GTest::gtest"},
    "benchmark::benchmark_main": {"benchmark::benchmark"},
}

# Angle-bracket folders of the C library and the operating system.
SYSTEM_DIRS = {"sys", "netinet", "arpa", "linux", "bits", "asm", "asm-generic", "net",
               "netpacket", "x86_64-linux-gnu"}

SOURCE_DIRS = ("src", "cmd", "tests", "bench")
EXTENSIONS = (".h", ".hpp", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
GENEX_RE = re.compile(r"^\$<LINK_ONLY:(.*)>$")
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}


def clean(libs):
    """Declared library names without CMake's bookkeeping entries."""
    out = []
    for lib in libs:
        m = GENEX_RE.match(lib)
        if m:
            lib = m.group(1)
        if not lib or lib.startswith("::@") or lib.startswith("$<"):
            continue
        out.append(lib)
    return out


def expand(libs):
    result = set(libs)
    for lib in libs:
        result |= IMPLIES.get(lib, set())
    return result


def is_test_side(path):
    """Test files and the test helpers other packages' tests include."""
    name = os.path.basename(path)
    stem = os.path.splitext(name)[0]
    return (stem.endswith("_test") or stem == "testing" or stem.endswith("_testing")
            or "_test_" in stem)


def is_private_header(path):
    """A package's implementation header, shared by its own sources only."""
    return os.path.basename(path).endswith("_impl.h")


class Tree:
    def __init__(self, manifest):
        self.root = os.path.realpath(manifest["source_root"])
        self.targets = {}
        for t in manifest["targets"]:
            t["source_dir"] = os.path.realpath(t["source_dir"])
            t["link_libraries"] = clean(t["link_libraries"])
            # A static library's private dependencies appear in its interface as
            # $<LINK_ONLY:...> for linking only; they are not public.
            t["public"] = [lib for lib in t["interface_link_libraries"]
                           if not GENEX_RE.match(lib) and not lib.startswith("::@")]
            if t["type"] == "INTERFACE_LIBRARY":
                t["link_libraries"] = clean(t["interface_link_libraries"])
            srcs = []
            for s in t["sources"]:
                if s.startswith("$<"):
                    continue
                p = s if os.path.isabs(s) else os.path.join(t["source_dir"], s)
                srcs.append(os.path.realpath(p))
            t["sources"] = srcs
            self.targets[t["name"]] = t
        self.owner_of_source = {}
        for t in self.targets.values():
            for s in t["sources"]:
                self.owner_of_source.setdefault(s, []).append(t["name"])
        # Folder -> the library target declared there (a package), else the
        # executables declared there.
        self.by_dir = {}
        for t in self.targets.values():
            self.by_dir.setdefault(t["source_dir"], []).append(t["name"])

    def providers_of_dir(self, d):
        """The targets that own the headers of folder d.

        That is the library (the package) of the nearest folder at or above d
        that declares one. A folder of programs only (tests/integration) shares
        its headers among its own programs.
        """
        # The top folder holds only helper targets (the precompiled headers).
        while d.startswith(self.root + os.sep):
            names = self.by_dir.get(d, [])
            libs = [n for n in names if self.targets[n]["type"] in LIBRARY_TYPES]
            if libs:
                return {sorted(libs)[0]}
            if names:
                return set(names)
            d = os.path.dirname(d)
        return set()

    def owners(self, path):
        """The targets a file is checked against."""
        if path.endswith((".cc", ".cpp")):
            return self.owner_of_source.get(path, [])
        return sorted(self.providers_of_dir(os.path.dirname(path)))

    def allowed(self, target_name, path):
        """Targets the file may include from, and which of them are private only."""
        t = self.targets[target_name]
        declared = set(t["link_libraries"])
        # A test program or an executable may use what the package of its own
        # folder declares, since it is built from that package.
        for lib in list(declared):
            dep = self.targets.get(lib)
            if dep and dep["source_dir"] == t["source_dir"] and dep["type"] in LIBRARY_TYPES:
                declared |= set(dep["link_libraries"])
        # A package's test helpers are built into its test program: they may use
        # what that program declares.
        if is_test_side(path) and path.endswith((".h", ".hpp")) and t["type"] in LIBRARY_TYPES:
            test = self.targets.get(target_name + "_test")
            if test:
                declared |= set(test["link_libraries"])
        declared.add(target_name)
        private = set()
        if (path.endswith((".h", ".hpp")) and not is_test_side(path)
                and not is_private_header(path)
                and t["type"] != "INTERFACE_LIBRARY" and t["type"] in LIBRARY_TYPES):
            private = expand(declared) - expand(set(t["public"]) | {target_name})
        return expand(declared), private

    def resolve_ours(self, including, spelled, quoted):
        candidates = []
        if quoted:
            candidates.append(os.path.join(os.path.dirname(including), spelled))
        candidates += [os.path.join(self.root, "src", spelled), os.path.join(self.root, spelled)]
        for c in candidates:
            if os.path.isfile(c):
                return os.path.realpath(c)
        return None


def third_party_targets(spelled):
    best = None
    for prefix in THIRD_PARTY:
        matches = spelled == prefix if prefix.endswith(".h") else spelled.startswith(prefix)
        if matches:
            if best is None or len(prefix) > len(best):
                best = prefix
    return (best, THIRD_PARTY[best]) if best else (None, None)


def files_of(root):
    for top in SOURCE_DIRS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in ("node_modules", "testdata", "__pycache__"))
            for f in sorted(filenames):
                if f.endswith(EXTENSIONS):
                    yield os.path.realpath(os.path.join(dirpath, f))


def check(tree):
    problems = []

    def report(path, lineno, text):
        problems.append(f"{os.path.relpath(path, tree.root)}:{lineno}: {text}")

    for path in files_of(tree.root):
        owners = tree.owners(path)
        if not owners:
            report(path, 1, "belongs to no CMake target, so its includes cannot be checked")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for lineno, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quoted = m.group(1) == '"'
            spelled = m.group(2)
            shown = f'"{spelled}"' if quoted else f"<{spelled}>"
            ours = tree.resolve_ours(path, spelled, quoted)
            if ours:
                needed = tree.providers_of_dir(os.path.dirname(ours))
                if not needed:
                    report(path, lineno, f"includes {shown}, which belongs to no CMake target")
                    continue
                if is_private_header(ours) and (os.path.dirname(ours)
                                                != os.path.dirname(os.path.realpath(path))):
                    report(path, lineno, f"includes {shown}, the private implementation header "
                           "of another package")
                    continue
            else:
                prefix, needed = third_party_targets(spelled)
                if needed is None:
                    if quoted:
                        report(path, lineno, f"includes {shown}, which is not a file of this tree")
                    elif "/" in spelled and spelled.split("/")[0] not in SYSTEM_DIRS:
                        report(path, lineno,
                               f"includes {shown} from an unknown library: add it to THIRD_PARTY "
                               "in scripts/check_layering.py and declare its CMake target")
                    continue
            failures = []
            for owner in owners:
                allowed, private = tree.allowed(owner, path)
                missing = " or ".join(sorted(needed))
                if not needed & allowed:
                    failures.append(f"includes {shown} but {owner} does not declare {missing}")
                elif needed & allowed <= private:
                    failures.append(
                        f"header includes {shown} but {owner} declares {missing} only as a "
                        "private library; a header is the package's public surface, so "
                        "declare it in DEPS")
            # A source must build in every target that compiles it; a header
            # shared by the programs of one folder, in the one that uses it.
            shared_header = not path.endswith((".cc", ".cpp")) and len(owners) > 1
            if failures and (not shared_header or len(failures) == len(owners)):
                for text in failures:
                    report(path, lineno, text)
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        tree = Tree(json.load(f))
    problems = check(tree)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} undeclared include(s)", file=sys.stderr)
        return 1
    print(f"layering: {len(tree.targets)} targets, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
