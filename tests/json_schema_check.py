#!/usr/bin/env python3
"""Checks JSON reports against the published schema.

usage: json_schema_check.py SCHEMA DOCUMENT...

Every document must validate; the schema itself must be a valid draft
2020-12 schema, and strict enough to refuse a document with a field it
does not know or without one it requires. Exits 77 (skipped) when the
jsonschema module is missing.
"""
import copy
import json
import sys

try:
    import jsonschema
except ImportError:
    print("SKIP: needs python3-jsonschema (scripts/deps.sh)")
    sys.exit(77)


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.Draft202012Validator
    cls.check_schema(schema)
    validator = cls(schema)
    fails = 0
    docs = []  # the valid ones
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
        for e in errors:
            print(f"FAIL {path}: /{'/'.join(map(str, e.path))}: {e.message}")
        if errors:
            fails += 1
        else:
            docs.append(doc)
    print(f"{len(docs)} of {len(sys.argv) - 2} documents valid")

    # The schema refuses what it should: an unknown field at each level that
    # closes its fields, and a required field left out.
    if docs:
        measured = next((d for d in docs if any(h["link"] for h in d["hops"])), docs[0])
        mutations = [("unknown top-level field", lambda d: d.update(extra=1)),
                     ("unknown run field", lambda d: d["run"].update(extra=1)),
                     ("missing summary", lambda d: d.pop("summary")),
                     ("missing ignored_answers", lambda d: d.pop("ignored_answers")),
                     ("ignored_answers below 0", lambda d: d.update(ignored_answers=-1)),
                     ("format version 1", lambda d: d.update(format_version=1)),
                     ("missing probe_method", lambda d: d.pop("probe_method")),
                     ("unknown probe method", lambda d: d.update(probe_method={
                         "name": "sctp", "port": 1, "source_port": 1, "identifier": None,
                         "one_flow": True, "chosen": False, "asks": []}))]
        if any(h["link"] for h in measured["hops"]):
            link = next(i for i, h in enumerate(measured["hops"]) if h["link"])
            mutations += [("unknown link field", lambda d: d["hops"][link]["link"].update(extra=1)),
                          ("bandwidth as text", lambda d: d["hops"][link]["link"].update(bandwidth_bps="??")),
                          ("missing delay", lambda d: d["hops"][link]["link"].pop("delay_s"))]
        for name, change in mutations:
            doc = copy.deepcopy(measured)
            change(doc)
            if validator.is_valid(doc):
                print(f"FAIL the schema accepts a document with {name}")
                fails += 1
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
