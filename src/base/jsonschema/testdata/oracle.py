#!/usr/bin/env python3
"""The independent draft 2020-12 validator the schema tests compare against.

Usage: oracle.py CORPUS.json

CORPUS.json is a list of groups, each {"schema": ..., "tests": [{"data": ...}]}.
Prints one JSON list with, for each group, {"schema_ok": bool,
"schema_error": text, "results": [true | false | null]} where null means the
validator raised instead of answering (an unresolvable reference, say).

Numbers are read as exact values (int and decimal.Decimal, never float), and
"integer" accepts a decimal with no fraction, as the draft says (1.0 is an
integer): so the comparison is of the keywords' logic, not of binary
floating point.
"""

import decimal
import json
import sys

import jsonschema
from jsonschema import Draft202012Validator


def is_integer(checker, instance):
    if isinstance(instance, bool):
        return False
    if isinstance(instance, int):
        return True
    return isinstance(instance, decimal.Decimal) and instance.is_finite() and instance == instance.to_integral_value()


# Registered for the draft's meta-schema URI, so that schemas naming it in
# "$schema", and the meta-schema's own parts, are checked by this class too.
Validator = jsonschema.validators.extend(
    Draft202012Validator,
    type_checker=Draft202012Validator.TYPE_CHECKER.redefine("integer", is_integer),
    version="draft2020-12",
)


def main():
    decimal.getcontext().prec = 2000
    decimal.getcontext().Emax = decimal.MAX_EMAX
    decimal.getcontext().Emin = decimal.MIN_EMIN
    with open(sys.argv[1], encoding="utf-8") as f:
        groups = json.load(f, parse_float=decimal.Decimal)
    meta = Validator(Validator.META_SCHEMA)
    out = []
    for group in groups:
        schema = group["schema"]
        entry = {"schema_ok": True, "schema_error": "", "results": []}
        error = jsonschema.exceptions.best_match(meta.iter_errors(schema))
        if error is not None:
            entry["schema_ok"] = False
            entry["schema_error"] = error.message
        if entry["schema_ok"]:
            validator = Validator(schema)
            for test in group.get("tests", []):
                try:
                    entry["results"].append(validator.is_valid(test["data"]))
                except Exception:  # the oracle could not answer
                    entry["results"].append(None)
        out.append(entry)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
