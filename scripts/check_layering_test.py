#!/usr/bin/env python3
"""Cases for check_layering.py: a small tree and manifest per case."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def lib(name, folder, sources=(), links=(), public=None, kind="STATIC_LIBRARY"):
    if public is None:
        public = list(links)
    return {"name": name, "type": kind, "source_dir": folder, "sources": list(sources),
            "link_libraries": list(links), "interface_link_libraries": list(public)}


def exe(name, folder, sources, links):
    return lib(name, folder, sources, links, public=[], kind="EXECUTABLE")


def declare(name, *libs):
    """A manifest change: `name` declares `libs`, privately and publicly."""
    def change(ts):
        t = next(t for t in ts if t["name"] == name)
        t["link_libraries"] += libs
        t["interface_link_libraries"] += libs
    return change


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
    # Two feature areas of the API on its shared layer, the turns area in two
    # targets, and the runner on a core package that uses storage.
    "src/api/serving/guard.h": '#include "base/error.h"\n',
    "src/api/chats/chat.h": '#include "api/serving/guard.h"\n',
    "src/api/chats/chat.cc": '#include "api/chats/chat.h"\n',
    "src/api/files/files.cc": '#include "api/serving/guard.h"\n',
    "src/api/files/files_test.cc": '#include "api/chats/chat.h"\n',
    "src/api/turns/events/event.h": '#include "base/error.h"\n',
    "src/api/turns/turn.cc": '#include "api/turns/events/event.h"\n',
    "src/state/state.h": '#include "storage/sqlite.h"\n',
    "src/runner/client.cc": '#include "base/error.h"\n',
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
        lib("velmora_api_serving", d("src/api/serving"), (), ["velmora_base"],
            kind="INTERFACE_LIBRARY"),
        lib("velmora_api_chats", d("src/api/chats"), s("src/api/chats/chat.cc"),
            ["velmora_api_serving"]),
        lib("velmora_api_files", d("src/api/files"), s("src/api/files/files.cc"),
            ["velmora_api_serving"]),
        exe("velmora_api_files_test", d("src/api/files"), s("src/api/files/files_test.cc"),
            ["velmora_api_files", "velmora_api_chats", "GTest::gtest_main"]),
        lib("velmora_api_turns_events", d("src/api/turns/events"), (), ["velmora_base"],
            kind="INTERFACE_LIBRARY"),
        lib("velmora_api_turns", d("src/api/turns"), s("src/api/turns/turn.cc"),
            ["velmora_api_turns_events"]),
        lib("velmora_state", d("src/state"), (), ["velmora_storage"], kind="INTERFACE_LIBRARY"),
        lib("velmora_runner", d("src/runner"), s("src/runner/client.cc"), ["velmora_base"]),
    ]


class CheckLayeringTest(unittest.TestCase):
    def setUp(self):
        # The tree's small API stands in for the store too, so it may use
        # storage as the store does.
        saved = check_layering.STORAGE_EXEMPT
        check_layering.STORAGE_EXEMPT = saved + ["velmora_api"]
        self.addCleanup(setattr, check_layering, "STORAGE_EXEMPT", saved)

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

    def test_direction(self):
        cases = [
            # (what, planted include, declaration added, expected report)
            ("base depending on anything but base",
             {"src/base/error.cc": '#include "storage/sqlite.h"\n'},
             declare("velmora_base", "velmora_storage"),
             'src/base/error.cc:1: includes "storage/sqlite.h": velmora_base is base, and base '
             "depends only on base"),
            ("an engine package depending on the API above it",
             {"src/storage/sqlite.cc": '#include "api/route.h"\n'},
             declare("velmora_storage", "velmora_api"),
             'src/storage/sqlite.cc:1: includes "api/route.h": velmora_storage (the engine) may '
             "not depend on velmora_api (the API's route table), which sits above it"),
            ("one feature area of the API using another",
             {"src/api/files/files.cc": '#include "api/chats/chat.h"\n'},
             declare("velmora_api_files", "velmora_api_chats"),
             'src/api/files/files.cc:1: includes "api/chats/chat.h": velmora_api_files and '
             "velmora_api_chats are feature areas of the API, and one area never depends on "
             "another"),
            ("a feature area declaring another without including it",
             {}, declare("velmora_api_chats", "velmora_api_files"),
             "velmora_api_chats: declares velmora_api_files: velmora_api_chats and "
             "velmora_api_files are feature areas"),
            ("the runner using storage",
             {"src/runner/client.cc": '#include "storage/sqlite.h"\n'},
             declare("velmora_runner", "velmora_storage"),
             'src/runner/client.cc:1: includes "storage/sqlite.h": velmora_runner is linked by '
             "the runner, which never reaches velmora_storage"),
            ("the runner reaching storage through a core package",
             {"src/runner/client.cc": '#include "state/state.h"\n'},
             declare("velmora_runner", "velmora_state"),
             'src/runner/client.cc:1: includes "state/state.h": velmora_runner is linked by the '
             "runner, which never reaches velmora_storage, but velmora_state does through "
             "velmora_state -> velmora_storage"),
            ("the runner's closure through a declaration only",
             {}, declare("velmora_runner", "velmora_state"),
             "velmora_runner: is linked by the runner, which never reaches velmora_storage, but "
             "it does through velmora_runner -> velmora_state -> velmora_storage"),
            ("an area of the API using storage",
             {"src/api/chats/chat.cc": '#include "storage/sqlite.h"\n'},
             declare("velmora_api_chats", "velmora_storage"),
             'src/api/chats/chat.cc:1: includes "storage/sqlite.h": velmora_api_chats is part '
             "of the API, which reaches storage only through the Store and its ports"),
        ]
        for what, changes, retarget, expected in cases:
            with self.subTest(what):
                problems = self.run_case(changes, retarget)
                self.assertTrue(any(p.startswith(expected) for p in problems),
                                f"expected {expected!r}, got {problems!r}")

    def test_ranks_and_cycles(self):
        # One package of each rank under the runner, on top of the base tree:
        # records (runnerproto) < engine (storage, worktrees) < domain
        # services (workflows, two parts of the agent client) < the runner,
        # which links the agent client.
        files = {
            "src/runnerproto/turn.h": '#include "base/error.h"\n',
            "src/resources/worktrees/tree.h": '#include "base/error.h"\n',
            "src/workflows/flow.cc": '#include "storage/sqlite.h"\n#include "runnerproto/turn.h"\n',
            "src/providers/acp/wire.h": '#include "runnerproto/turn.h"\n',
            "src/providers/acp/process/process.cc": '#include "providers/acp/wire.h"\n',
            "src/runner/client.cc": '#include "providers/acp/wire.h"\n',
            "src/workflows/flow.h": "\n",
        }

        def ranked(*changes):
            def retarget(ts):
                root = os.path.dirname(os.path.dirname(ts[0]["source_dir"]))
                d = lambda p: os.path.join(root, p)  # noqa: E731
                ts += [
                    lib("velmora_runnerproto", d("src/runnerproto"), (), ["velmora_base"],
                        kind="INTERFACE_LIBRARY"),
                    lib("velmora_resources_worktrees", d("src/resources/worktrees"), (),
                        ["velmora_base"], kind="INTERFACE_LIBRARY"),
                    lib("velmora_workflows", d("src/workflows"), [d("src/workflows/flow.cc")],
                        ["velmora_storage", "velmora_runnerproto"]),
                    lib("velmora_providers_acp", d("src/providers/acp"), (),
                        ["velmora_runnerproto"], kind="INTERFACE_LIBRARY"),
                    lib("velmora_providers_acp_process", d("src/providers/acp/process"),
                        [d("src/providers/acp/process/process.cc")], ["velmora_providers_acp"]),
                ]
                runner = next(t for t in ts if t["name"] == "velmora_runner")
                runner["link_libraries"].append("velmora_providers_acp")
                runner["interface_link_libraries"].append("velmora_providers_acp")
                for change in changes:
                    change(ts)
            return retarget

        def add(name, folder):
            def change(ts):
                root = os.path.dirname(os.path.dirname(ts[0]["source_dir"]))
                ts.append(lib(name, os.path.join(root, folder), (), [], kind="INTERFACE_LIBRARY"))
            return change

        with self.subTest("one package per rank, each using those below, passes"):
            self.assertEqual(self.run_case(files, ranked()), [])

        cases = [
            # (what, planted files, manifest changes, expected reports)
            ("a cycle across two ranks", {},
             [declare("velmora_storage", "velmora_workflows")],
             ["velmora_storage: its declared libraries form a cycle, velmora_storage -> "
              "velmora_workflows -> velmora_storage",
              "velmora_storage: declares velmora_workflows: velmora_storage (the engine) may not "
              "depend on velmora_workflows (the domain services), which sits above it"]),
            ("a cycle inside one rank, which the ranks alone let through", {},
             [declare("velmora_providers_acp", "velmora_providers_acp_process")],
             ["velmora_providers_acp: its declared libraries form a cycle, velmora_providers_acp "
              "-> velmora_providers_acp_process -> velmora_providers_acp"]),
            ("a longer cycle is shown whole", {},
             [declare("velmora_runnerproto", "velmora_resources_worktrees"),
              declare("velmora_resources_worktrees", "velmora_workflows")],
             ["velmora_resources_worktrees: its declared libraries form a cycle, "
              "velmora_resources_worktrees -> velmora_workflows -> velmora_runnerproto -> "
              "velmora_resources_worktrees"]),
            ("records including the engine",
             {"src/runnerproto/turn.h": '#include "resources/worktrees/tree.h"\n'},
             [declare("velmora_runnerproto", "velmora_resources_worktrees")],
             ['src/runnerproto/turn.h:1: includes "resources/worktrees/tree.h": '
              "velmora_runnerproto (records and protocol) may not depend on "
              "velmora_resources_worktrees (the engine), which sits above it"]),
            ("the engine including a domain service",
             {"src/resources/worktrees/tree.h": '#include "workflows/flow.h"\n'},
             [declare("velmora_resources_worktrees", "velmora_workflows")],
             ['src/resources/worktrees/tree.h:1: includes "workflows/flow.h": '
              "velmora_resources_worktrees (the engine) may not depend on velmora_workflows (the "
              "domain services), which sits above it"]),
            ("a part of the agent client including the runner",
             {"src/providers/acp/process/process.cc": '#include "runner/client.h"\n',
              "src/runner/client.h": "\n"},
             [declare("velmora_providers_acp_process", "velmora_runner")],
             ['src/providers/acp/process/process.cc:1: includes "runner/client.h": '
              "velmora_providers_acp_process (the domain services) may not depend on "
              "velmora_runner (the runner), which sits above it",
              "velmora_providers_acp_process: declares velmora_runner: "]),
            ("a domain service declaring the store of its own records", {},
             [add("velmora_storage_workflows", "src/storage/workflows"),
              declare("velmora_workflows", "velmora_storage_workflows")],
             ["velmora_workflows: declares velmora_storage_workflows: velmora_workflows (the "
              "domain services) may not depend on velmora_storage_workflows (the domain "
              "stores), which sits above it"]),
            ("a library no rank names", {}, [add("velmora_gadget", "src/gadget")],
             ["velmora_gadget: has no rank: place it in RANKS"]),
        ]
        for what, changes, retargets, expected in cases:
            with self.subTest(what):
                problems = self.run_case({**files, **changes}, ranked(*retargets))
                for want in expected:
                    self.assertTrue(any(p.startswith(want) for p in problems),
                                    f"expected {want!r}, got {problems!r}")

    def test_the_server_never_reaches_the_agent_process(self):
        def plant(*links):
            # The agent client's parts as core packages, and `links` added
            # as (user, used) declarations.
            def change(ts):
                for part in ("catalog", "process", "manager"):
                    ts.append(lib(f"velmora_providers_acp_{part}",
                                  os.path.join(os.path.dirname(ts[0]["source_dir"]),
                                               f"providers/acp/{part}"), (), ["velmora_base"],
                                  kind="INTERFACE_LIBRARY"))
                for user, used in links:
                    declare(user, used)(ts)
            return change

        self.assertEqual(self.run_case({}, plant(("velmora_api_chats",
                                                   "velmora_providers_acp_catalog"))), [])
        cases = [
            # (what, declarations added, expected report)
            ("the route table on the agent process",
             [("velmora_api", "velmora_providers_acp_process")],
             "velmora_api: is linked by the server, which never reaches "
             "velmora_providers_acp_process (only the runner starts agents), but it does through "
             "velmora_api -> velmora_providers_acp_process"),
            ("a feature area on the manager through a core package",
             [("velmora_state", "velmora_providers_acp_manager"),
              ("velmora_api_chats", "velmora_state")],
             "velmora_api_chats: is linked by the server, which never reaches "
             "velmora_providers_acp_manager (only the runner starts agents), but it does through "
             "velmora_api_chats -> velmora_state -> velmora_providers_acp_manager"),
        ]
        for what, links, expected in cases:
            with self.subTest(what):
                problems = self.run_case({}, plant(*links))
                self.assertIn(expected, problems)
        # A test program of the server's may assemble what it tests.
        self.assertEqual(self.run_case({}, plant(("velmora_api_files_test",
                                                   "velmora_providers_acp_process"))), [])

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
            ("the targets of the turns area are one feature area",
             {"src/api/turns/turn.cc": '#include "api/turns/events/event.h"\n'}),
            ("a test program of one area may assemble others",
             {"src/api/files/files_test.cc": '#include "api/chats/chat.h"\n'}),
        ]
        for what, changes in cases:
            with self.subTest(what):
                self.assertEqual(self.run_case(changes), [])


if __name__ == "__main__":
    unittest.main()
