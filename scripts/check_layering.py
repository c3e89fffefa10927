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

On top of that, dependencies must point the right way (DIRECTION below), for
declared libraries and for the includes of each library's own files (test
files and test programs may assemble whatever they test):

  - each library has a rank (RANKS: a library without one fails) and
    depends only on ranks at or below its own: base below everything, then
    records and protocol, the engine, the domain services, the SQL of each
    domain (storage/<domain>/), the runner, the API's shared layers (store,
    serving, events, sign-in), its feature areas, the route table, the
    composition root, the programs; so base depends only on base;
  - the declared libraries form no cycle, inside a rank as across ranks;
  - a feature area of the API never depends on another one (the velmora_api_turns*
    targets and the workspace queue are one area);
  - what the runner links (velmora_runner, velmora_runnertool*, the ACP
    client, the runner program) never reaches velmora_api*, velmora_storage
    or velmora_app_*, directly or through another library;
  - the API but its store (velmora_api_store*, storage's adapter) includes
    no header of storage/ in its own sources: an area reads records through
    the Store or the ports it is handed (persistence/), never a repository.

Prints one line per violation (file, line, include, missing dependency) and
exits 1 when there is any.
"""

import fnmatch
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

# ---- Direction ---------------------------------------------------------------

# Target name pattern -> (rank, name of the layer). The first pattern that
# matches decides; a library may depend only on ranks at or below its own.
# Every library needs a rank: a new package is placed here on purpose.
def layer(rank, name, *patterns):
    return [(p, rank, name) for p in patterns]


RANKS = [
    *layer(0, "base", "velmora_base", "velmora_base_*"),
    # Plain records, identifiers, wire formats and ports: what both programs
    # speak, with no machinery behind it.
    *layer(1, "records and protocol",
           "velmora_runnerproto", "velmora_domain_*", "velmora_paths", "velmora_chatpayload",
           "velmora_agentpolicy", "velmora_runtime_runtimeevents", "velmora_runtime_runtimescope",
           "velmora_runtime_llmrunner", "velmora_persistence"),
    # The machinery the product's rules run on: the database, files and git,
    # the runner operations, configuration, sign-in tokens, metrics, process
    # trees, the web files and the clients of outside services.
    *layer(2, "the engine",
           "velmora_storage", "velmora_resources_*", "velmora_execprovider",
           "velmora_config", "velmora_auth", "velmora_mcptoken", "velmora_observability",
           "velmora_processdiag", "velmora_frontend", "velmora_sourcecontrol_*"),
    # The product's rules on the engine: the model and agent clients (every
    # part of the agent client), remote environments, workflows, the command
    # and policy layer, stored grants and the state adapters behind the
    # control ports, the tools, skills and the turn runtime.
    *layer(3, "the domain services",
           "velmora_providers_*", "velmora_executionplane", "velmora_executionplane_*",
           "velmora_workflows", "velmora_workflows_*", "velmora_control_*",
           "velmora_permissions", "velmora_state", "velmora_state_*", "velmora_mcp",
           "velmora_mcp_*", "velmora_velmoratools", "velmora_skills",
           "velmora_runtime_contextplanner", "velmora_runtime_permissiongate",
           "velmora_runtime_toolretry", "velmora_runtime_turnruntime"),
    # The SQL of one domain (storage/<domain>/): it implements the domain's
    # repository ports over the domain's records, so it sits above the
    # domain, which is handed it as a port and never includes it.
    *layer(4, "the domain stores", "velmora_storage_*"),
    # The runner's control client, its service interfaces and its services.
    *layer(5, "the runner",
           "velmora_runner", "velmora_runner_*", "velmora_runnertool", "velmora_runnertool_*"),
    *layer(6, "the API's shared layers",
           "velmora_api_store", "velmora_api_store_*", "velmora_api_serving", "velmora_api_events",
           "velmora_api_signin"),
    *layer(7, "the API's feature areas", "velmora_api_*"),
    *layer(8, "the API's route table", "velmora_api"),
    *layer(9, "the composition root", "velmora_app_*"),
    *layer(10, "the programs", "velmora_cmd_*"),
    # Build helpers and compile probes: nothing of the product links them.
    *layer(11, "the build's test helpers",
           "velmora_test_paths", "velmora_pch", "velmora_test_pch", "velmora_*_probe"),
]
FEATURE_RANK = 7

# Feature areas made of several targets: pattern -> the area's name.
# The workspace queue is the turns' inbox: a target of its own, so the queue
# can be read and built apart, but one area with the turns it feeds.
AREA_GROUPS = [("velmora_api_turns*", "velmora_api_turns"),
               ("velmora_api_queue", "velmora_api_turns")]

# Feature-area pairs that still depend on each other, with the reason; each
# one is a debt to pay, never a precedent.
AREA_EXCEPTIONS = {}

# What the runner links, and what it must never reach.
RUNNER_SIDE = ["velmora_runner", "velmora_runnertool", "velmora_runnertool_*",
               "velmora_providers_acp", "velmora_providers_acp_*", "velmora_cmd_velmora_runner",
               "velmora-runner"]
RUNNER_FORBIDDEN = ["velmora_api", "velmora_api_*", "velmora_storage", "velmora_storage_*",
                    "velmora_app_*"]

# The only part of the API that includes storage/: the store and its
# drivers, which adapt the repositories to the Store and its ports.
STORAGE_EXEMPT = ["velmora_api_store", "velmora_api_store_*"]


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def rank_of(name):
    for pattern, rank, layer in RANKS:
        if fnmatch.fnmatchcase(name, pattern):
            return rank, layer
    return None


def area_of(name):
    for pattern, area in AREA_GROUPS:
        if fnmatch.fnmatchcase(name, pattern):
            return area
    return name


def direction_problem(user, used):
    """Why `user` may not depend on `used` (both our library targets), or None."""
    if user == used or rank_of(user) is None or rank_of(used) is None:
        return None  # an unranked library is reported once, by structure_problems
    (ur, ulayer), (dr, dlayer) = rank_of(user), rank_of(used)
    if ur == 0 and dr != 0:
        return f"{user} is base, and base depends only on base"
    if dr > ur:
        return f"{user} ({ulayer}) may not depend on {used} ({dlayer}), which sits above it"
    if ur == dr == FEATURE_RANK:
        a, b = area_of(user), area_of(used)
        if a != b and (a, b) not in AREA_EXCEPTIONS:
            return (f"{user} and {used} are feature areas of the API, and one area never "
                    "depends on another: move what they share to api/serving or below")
    if matches(user, RUNNER_SIDE) and matches(used, RUNNER_FORBIDDEN):
        return f"{user} is linked by the runner, which never reaches {used}"
    return None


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


def is_library(tree, name):
    t = tree.targets.get(name)
    return t is not None and t["type"] in LIBRARY_TYPES


def reach_path(tree, start, forbidden):
    """The dependency path from `start` to the first target matching
    `forbidden` (breadth first over declared libraries), or None."""
    seen = {start}
    queue = [[start]]
    while queue:
        path = queue.pop(0)
        t = tree.targets.get(path[-1])
        if t is None:
            continue
        for lib in t["link_libraries"]:
            if lib in seen or lib not in tree.targets:
                continue
            seen.add(lib)
            if matches(lib, forbidden):
                return path + [lib]
            queue.append(path + [lib])
    return None


def include_direction_problems(tree, owner, path, spelled, shown, needed):
    """Direction rules for one include of ours in a library's own file."""
    if not is_library(tree, owner) or is_test_side(path):
        return []
    out = []
    for used in sorted(n for n in needed if is_library(tree, n)):
        why = direction_problem(owner, used)
        if why:
            out.append(f"includes {shown}: {why}")
        elif matches(owner, RUNNER_SIDE):
            via = reach_path(tree, used, RUNNER_FORBIDDEN)
            if via:
                out.append(f"includes {shown}: {owner} is linked by the runner, which never "
                           f"reaches {via[-1]}, but {used} does through {' -> '.join(via)}")
        if (used in ("velmora_storage",) or spelled.startswith("storage/")) and \
                matches(owner, ["velmora_api", "velmora_api_*"]) and \
                not matches(owner, STORAGE_EXEMPT):
            out.append(f"includes {shown}: {area_of(owner)} is part of the API, which reaches "
                       "storage only through the Store and its ports (persistence/)")
    return out


def library_edges(tree):
    """Each library of ours -> the libraries of ours it declares."""
    return {name: sorted({lib for lib in tree.targets[name]["link_libraries"]
                          if lib != name and is_library(tree, lib)})
            for name in sorted(tree.targets) if is_library(tree, name)}


def dependency_cycles(edges):
    """One shortest cycle (a list of names, first == last) per group of
    libraries that reach each other, found by Tarjan's strongly connected
    components."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(edges):
        if v not in index:
            visit(v)
    cycles = []
    for group in sorted(groups, key=min):
        start = min(group)
        paths, seen = [[start]], {start}
        while paths:
            path = paths.pop(0)
            nxt = [w for w in edges[path[-1]] if w in group]
            if start in nxt:
                cycles.append(path + [start])
                break
            for w in nxt:
                if w not in seen:
                    seen.add(w)
                    paths.append(path + [w])
    return cycles


def structure_problems(tree):
    """Libraries without a rank, and declared libraries that depend on each
    other in a circle (CMake links such a circle without a word, so a
    dependency planted the wrong way round would pass unseen)."""
    out = []
    for name in sorted(tree.targets):
        if is_library(tree, name) and rank_of(name) is None:
            out.append(f"{name}: has no rank: place it in RANKS in scripts/check_layering.py "
                       "by what it is")
    for cycle in dependency_cycles(library_edges(tree)):
        out.append(f"{cycle[0]}: its declared libraries form a cycle, "
                   f"{' -> '.join(cycle)}: one of them must not depend on the other")
    return out


def declared_direction_problems(tree):
    """Direction rules for the declared libraries of every library, and the
    runner's whole closure."""
    out = []
    for name in sorted(tree.targets):
        if not is_library(tree, name):
            continue
        for lib in tree.targets[name]["link_libraries"]:
            if is_library(tree, lib):
                why = direction_problem(name, lib)
                if why:
                    out.append(f"{name}: declares {lib}: {why}")
    for name in sorted(tree.targets):
        if matches(name, RUNNER_SIDE):
            via = reach_path(tree, name, RUNNER_FORBIDDEN)
            if via and len(via) > 2:  # a direct one is reported above
                out.append(f"{name}: is linked by the runner, which never reaches {via[-1]}, "
                           f"but it does through {' -> '.join(via)}")
            elif via and not is_library(tree, name):
                out.append(f"{name}: is the runner, which never reaches {via[-1]}")
    return out


# ---- The server's side of the agent client ----------------------------------

# What the server links, and the parts of the agent client it never reaches:
# it lists and installs agents through the catalogue and answers permissions
# through the pipeline; starting and driving agents is the runner's.
SERVER_SIDE = ["velmora_api", "velmora_api_*", "velmora_app_*", "velmora_cmd_velmora",
               "velmora"]
SERVER_FORBIDDEN = ["velmora_providers_acp_process", "velmora_providers_acp_manager"]


def server_side_problems(tree):
    """The server's libraries and program reaching the runner's part of the
    agent client, directly or through another library (test programs may
    assemble whatever they test)."""
    out = []
    for name in sorted(tree.targets):
        if not matches(name, SERVER_SIDE) or not (is_library(tree, name) or name == "velmora"):
            continue
        via = reach_path(tree, name, SERVER_FORBIDDEN)
        if via:
            out.append(f"{name}: is linked by the server, which never reaches {via[-1]} (only the "
                       f"runner starts agents), but it does through {' -> '.join(via)}")
    return out


def check(tree):
    problems = structure_problems(tree)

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
            if ours:
                for owner in owners:
                    for text in include_direction_problems(tree, owner, path, spelled, shown,
                                                           needed):
                        report(path, lineno, text)
    problems += declared_direction_problems(tree)
    problems += server_side_problems(tree)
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
        print(f"layering: {len(problems)} undeclared or misdirected include(s) or dependencies",
              file=sys.stderr)
        return 1
    print(f"layering: {len(tree.targets)} targets, every include declared and every "
          "dependency pointing the right way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
