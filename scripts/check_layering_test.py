#!/usr/bin/env python3
"""Cases for check_layering.py: a small tree and manifest per case."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def lib(name, folder, sources=(), links=(), public=None, kind="STATIC_LIBRARY"):
    if public is None:
        public = list(links)
    return {"name": name, "type": kind, "source_dir": folder, "sources": list(sources),
            "link_libraries": list(links), "interface_link_libraries": list(public)}


def exe(name, folder, sources, links):
    return lib(name, folder, sources, links, public=[], kind="EXECUTABLE")


# Every case starts from this tree: base at the bottom, storage on it, api on
# storage, a benchmark and a folder of integration programs.
FILES = {
    "src/base/error.h": "#include <string>\n#include <fmt/format.h>\n",
    "src/base/error.cc": '#include "base/error.h"\n',
    "src/storage/sqlite.h": '#include "base/error.h"\n',
    "src/storage/sqlite.cc": '#include "storage/sqlite.h"\n#include <sqlite3.h>\n',
    "src/storage/sqlite_test.cc": '#include "storage/sqlite.h"\n#include <gtest/gtest.h>\n',
    "src/api/route.h": '#include "storage/sqlite.h"\n',
    "src/api/route.cc": '#include "api/route.h"\n',
    "bench/route_bench.cc": '#include "api/route.h"\n#include <benchmark/benchmark.h>\n',
    "tests/integration/driver.h": '#include "base/error.h"\n',
    "tests/integration/cli_test.cc": '#include "driver.h"\n',
}


def targets(root):
    s = lambda *p: [os.path.join(root, x) for x in p]  # noqa: E731
    d = lambda p: os.path.join(root, p)  # noqa: E731
    return [
        lib("velmora_base", d("src/base"), s("src/base/error.cc"),
            ["fmt::fmt", "nlohmann_json::nlohmann_json"]),
        lib("velmora_storage", d("src/storage"), s("src/storage/sqlite.cc"),
            ["velmora_base", "SQLite::SQLite3"],
            public=["velmora_base", "$<LINK_ONLY:SQLite::SQLite3>"]),
        exe("velmora_storage_test", d("src/storage"), s("src/storage/sqlite_test.cc"),
            ["velmora_storage", "GTest::gmock", "GTest::gtest_main"]),
        lib("velmora_api", d("src/api"), s("src/api/route.cc"), ["velmora_storage"]),
        exe("route_bench", d("bench"), s("bench/route_bench.cc"),
            ["velmora_api", "benchmark::benchmark_main"]),
        exe("velmora_integration_test", d("tests/integration"),
            s("tests/integration/cli_test.cc"), ["velmora_base", "GTest::gtest_main"]),
    ]


class CheckLayeringTest(unittest.TestCase):
    def run_case(self, changes, retarget=None):
        with tempfile.TemporaryDirectory() as root:
            root = os.path.realpath(root)
            files = dict(FILES)
            files.update(changes)
            for rel, text in files.items():
                if text is None:
                    continue
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            ts = targets(root)
            if retarget:
                retarget(ts)
            tree = check_layering.Tree({"source_root": root, "targets": ts})
            return check_layering.check(tree)

    def test_the_base_tree_passes(self):
        self.assertEqual(self.run_case({}), [])

    def test_violations(self):
        def storage_without_sqlite(ts):
            ts[1]["link_libraries"].remove("SQLite::SQLite3")

        cases = [
            # (what, changed files, manifest change, expected report)
            ("a package reached only through another is not declared",
             {"src/api/route.cc": '#include "base/error.h"\n'}, None,
             'src/api/route.cc:1: includes "base/error.h" but velmora_api does not declare '
             "velmora_base"),
            ("an upward include",
             {"src/base/error.cc": '#include "api/route.h"\n'}, None,
             'src/base/error.cc:1: includes "api/route.h" but velmora_base does not declare '
             "velmora_api"),
            ("a third-party library the target does not link",
             {"src/api/route.cc": "#include <curl/curl.h>\n"}, None,
             "src/api/route.cc:1: includes <curl/curl.h> but velmora_api does not declare "
             "CURL::libcurl"),
            ("a library removed from the declaration",
             {}, storage_without_sqlite,
             "src/storage/sqlite.cc:2: includes <sqlite3.h> but velmora_storage does not "
             "declare SQLite::SQLite3"),
            ("a header including a private library",
             {"src/storage/sqlite.h": "#include <sqlite3.h>\n"}, None,
             "src/storage/sqlite.h:1: header includes <sqlite3.h> but velmora_storage "
             "declares SQLite::SQLite3 only as a private library"),
            ("a library this script does not know",
             {"src/api/route.cc": "#include <pqxx/pqxx>\n"}, None,
             "src/api/route.cc:1: includes <pqxx/pqxx> from an unknown library"),
            ("a quoted include of a missing file",
             {"src/api/route.cc": '#include "api/gone.h"\n'}, None,
             'src/api/route.cc:1: includes "api/gone.h", which is not a file of this tree'),
            ("a source no target compiles",
             {"src/api/orphan.cc": "\n"}, None,
             "src/api/orphan.cc:1: belongs to no CMake target"),
            ("a test helper the test program does not declare",
             {"src/api/route_testing.h": "#include <gmock/gmock.h>\n"}, None,
             "src/api/route_testing.h:1: includes <gmock/gmock.h> but velmora_api does not "
             "declare GTest::gmock"),
            ("a benchmark using a package it does not link",
             {"bench/route_bench.cc": '#include "storage/sqlite.h"\n'}, None,
             'bench/route_bench.cc:1: includes "storage/sqlite.h" but route_bench does not '
             "declare velmora_storage"),
            ("a program-folder header using what no program of the folder links",
             {"tests/integration/driver.h": '#include "api/route.h"\n'}, None,
             'tests/integration/driver.h:1: includes "api/route.h" but velmora_integration_test '
             "does not declare velmora_api"),
            ("another package's private implementation header",
             {"src/storage/sqlite_impl.h": "#include <sqlite3.h>\n",
              "src/api/route.cc": '#include "storage/sqlite_impl.h"\n'}, None,
             'src/api/route.cc:1: includes "storage/sqlite_impl.h", the private implementation '
             "header of another package"),
        ]
        for what, changes, retarget, expected in cases:
            with self.subTest(what):
                problems = self.run_case(changes, retarget)
                self.assertTrue(any(p.startswith(expected) for p in problems),
                                f"expected {expected!r}, got {problems!r}")

    def test_allowed(self):
        cases = [
            # (what, changed files)
            ("fmt and nlohmann-json come with base",
             {"src/storage/sqlite.cc": "#include <nlohmann/json.hpp>\n#include <fmt/format.h>\n"}),
            ("a test uses its package's dependencies and GoogleTest",
             {"src/storage/sqlite_test.cc":
              '#include "base/error.h"\n#include <gmock/gmock.h>\n#include <sqlite3.h>\n'}),
            ("a test helper uses GoogleTest through its package's test program",
             {"src/storage/testing.h": '#include <gtest/gtest.h>\n#include "storage/sqlite.h"\n'}),
            ("standard and system headers need nothing",
             {"src/api/route.cc": "#include <vector>\n#include <sys/socket.h>\n"}),
            ("a header of its own folder, quoted relative to the file",
             {"src/api/route.cc": '#include "route.h"\n'}),
            ("a private implementation header uses the package's private libraries",
             {"src/storage/sqlite_impl.h": "#include <sqlite3.h>\n",
              "src/storage/sqlite.cc": '#include "storage/sqlite_impl.h"\n'}),
            ("a commented-out include",
             {"src/api/route.cc": '// #include <curl/curl.h>\n'}),
        ]
        for what, changes in cases:
            with self.subTest(what):
                self.assertEqual(self.run_case(changes), [])


if __name__ == "__main__":
    unittest.main()
