#!/usr/bin/env python3
"""Fails when product code outside storage holds SQL text.

Usage: check_sql_home.py SOURCE_ROOT

SQL has one home: src/storage/ (a sub-folder per domain, such as
storage/workflows/) and the SQLite store driver, src/api/store/sqlite/. A
domain package, an API area or the composition root that needs a query
calls a function there, so a newcomer knows where a query goes and every
transaction runs through storage::Transaction. This script scans the C++
files under src/ and cmd/, leaving out those two folders, tests (*_test.cc)
and test helpers (testing.h, *_testing.h), which may plant rows with SQL.
It reads the string literals only (comments never count; adjacent literals
are joined, as the compiler joins them) and prints file:line for each one
that reads as an SQL statement ("SELECT ... FROM", "INSERT INTO", "UPDATE t
SET", "DELETE FROM", "CREATE TABLE", "PRAGMA x", "BEGIN", "COMMIT", ...) or
as a piece of one (" WHERE x = ?", " AND y = ?", " ORDER BY z"). The
keywords are matched in capitals, as the tree writes them, so an HTTP verb
such as "DELETE" or a sentence is not taken for SQL. It checks its matcher
on a few samples first.
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from cxx_source_scan import LITERALS, blank, gate_main, sources, test_or_under  # noqa: E402

SQL_HOMES = (os.path.join("src", "storage"), os.path.join("src", "api", "store", "sqlite"))

NAME = r'(?:\w+|"[^"]*")'  # a plain or quoted identifier
STATEMENT = re.compile(
    r"^\s*(?:"
    r"SELECT\s+(?:DISTINCT\s+)?\S"
    r"|INSERT\s+(?:OR\s+[A-Z]+\s+)?INTO\s"
    r"|REPLACE\s+INTO\s"
    rf"|UPDATE\s+(?:OR\s+[A-Z]+\s+)?{NAME}(?:\s+AS\s+\w+)?\s+SET\s"
    r"|DELETE\s+FROM\s"
    r"|CREATE\s+(?:UNIQUE\s+|TEMP\s+|TEMPORARY\s+|VIRTUAL\s+)*(?:TABLE|INDEX|VIEW|TRIGGER)\b"
    r"|DROP\s+(?:TABLE|INDEX|VIEW|TRIGGER)\b"
    r"|ALTER\s+TABLE\s"
    r"|PRAGMA\s+\w"
    r"|BEGIN(?:\s+(?:IMMEDIATE|DEFERRED|EXCLUSIVE))?(?:\s+TRANSACTION)?\s*;?\s*$"
    r"|(?:COMMIT|END)(?:\s+TRANSACTION)?\s*;?\s*$"
    r"|ROLLBACK\b(?!_)"
    r"|SAVEPOINT\s+\w|RELEASE\s+(?:SAVEPOINT\s+)?\w+\s*;?\s*$"
    r"|WITH\s+(?:RECURSIVE\s+)?\w+(?:\s*\([^)]*\))?\s+AS\s*(?:NOT\s+)?(?:MATERIALIZED\s+)?\("
    r"|VACUUM\b|ANALYZE\b"
    r")")
# Pieces a query is built from, each starting a literal of its own.
PIECE = re.compile(
    r"^\s*(?:"
    rf"(?:WHERE|AND|OR)\s+(?:NOT\s+)?{NAME}(?:\.{NAME})?\s*(?:=|<|>|!=|IN\b|IS\b|LIKE\b|GLOB\b"
    r"|BETWEEN\b|NOT\b)"
    rf"|(?:ORDER|GROUP)\s+BY\s+{NAME}"
    r"|LIMIT\s+(?:\?|\d)"
    rf"|FROM\s+{NAME}(?:\s+(?:AS\s+)?\w+)?\s+(?:WHERE|JOIN|LEFT|INNER|ORDER|GROUP|LIMIT)\b"
    rf"|(?:LEFT\s+(?:OUTER\s+)?|INNER\s+|CROSS\s+)?JOIN\s+{NAME}(?:\s+(?:AS\s+)?\w+)?\s+ON\s"
    r"|ON\s+CONFLICT\b"
    r"|VALUES\s*\(\s*\?"
    rf"|SET\s+{NAME}\s*=\s*(?:\?|excluded\.)"
    r"|RETURNING\s+\w"
    r")")


def string_literals(text):
    """(line, contents) of each string literal of `text`, adjacent ones (with
    only blanks or comments between them) joined into one."""
    blanked = blank(text)
    out = []
    parts, line, last_end = [], 0, None
    for m in LITERALS.finditer(text):
        tok = m.group(0)
        if tok.startswith(("//", "/*", "'")):
            continue
        if tok.startswith("R"):
            body = tok[tok.index("(") + 1:tok.rindex(")")] if ")" in tok else ""
        else:
            body = tok[1:-1] if len(tok) > 1 and tok.endswith('"') else tok[1:]
        if last_end is not None and blanked[last_end:m.start()].strip() == "":
            parts.append(body)
        else:
            if parts:
                out.append((line, "".join(parts)))
            parts, line = [body], text.count("\n", 0, m.start()) + 1
        last_end = m.end()
    if parts:
        out.append((line, "".join(parts)))
    return out


def is_sql(contents):
    return bool(STATEMENT.match(contents) or PIECE.match(contents))


def sql_texts(text):
    """(line, text) for each literal of `text` that holds SQL."""
    return [(line, s) for line, s in string_literals(text) if is_sql(s)]


def excluded(rel):
    return test_or_under(rel, SQL_HOMES)


def self_test():
    samples = [
        ('auto st = ex.Query("SELECT id FROM chats WHERE id = ?", {id});', 1),
        ('tx.Exec("INSERT INTO t (a) VALUES (?)", {a});\nconn.Exec("BEGIN IMMEDIATE");', 2),
        ('(void)conn.Exec("COMMIT");\n(void)conn.Exec("ROLLBACK");', 2),
        ('auto q = R"sql(UPDATE chats SET name = ? WHERE id = ?)sql";', 1),
        ('const char* k =\n    "SELECT a, b "  // the columns\n    "FROM t";', 1),
        ('ex.ExecScript("PRAGMA mmap_size = 0");\nsql += " AND status = ?";', 2),
        ('sql += " ORDER BY created_at DESC";\nsql += " LIMIT ?";', 2),
        ('auto d = "DELETE FROM runs WHERE id = ?";', 1),
        ('// SELECT * FROM t WHERE a = ? in a comment\n/* INSERT INTO t */', 0),
        ('{"DELETE", "/api/chats/{id}"},\n{"UPDATE", "x"},', 0),
        ('log("Select a workspace first");\nauto f = "COMMIT_EDITMSG";', 0),
        ('auto s = "select id from t is lower case";\nchar c = \'"\';', 0),
        ('auto m = "Commit the change";\nauto w = "WITH care";', 0),
    ]
    ok = True
    for text, want in samples:
        got = len(sql_texts(text))
        if got != want:
            print(f"check_sql_home self-test: {got} found, {want} expected in:\n{text}")
            ok = False
    return ok


def scan(root):
    for rel, text in sources(root):
        if excluded(rel):
            continue
        for line, sql in sql_texts(text):
            shown = sql if len(sql) <= 60 else sql[:57] + "..."
            yield (f"{rel}:{line}: SQL text {shown!r}: SQL lives in src/storage/ (or the SQLite "
                   "store driver, src/api/store/sqlite/): move it behind a function there")


if __name__ == "__main__":
    sys.exit(gate_main(__doc__, self_test, scan))
