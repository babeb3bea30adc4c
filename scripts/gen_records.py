#!/usr/bin/env python3
"""Writes what follows from the record declarations in src/logging/record_members.h:

- the members' tables of docs/records.md (the prose around them is kept),
- docs/schema/<type>.schema.json (member order, types, ranges, required and
  grouped members, descriptions; a schema's own refinements of a member, such
  as a pattern, an enum or a const, and its title, description and $comment
  are kept from the file),
- python/kovra/record_members.py, the members the Python readers know.

usage: scripts/gen_records.py [--check]

--check writes nothing and exits 1, naming the files, when any of them is not
what the declarations give (a test runs it).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DECLARATION = os.path.join(ROOT, "src", "logging", "record_members.h")
RECORDS_MD = os.path.join(ROOT, "docs", "records.md")
SCHEMA_DIR = os.path.join(ROOT, "docs", "schema")
PY_MODULE = os.path.join(ROOT, "python", "kovra", "record_members.py")

INT_RANGES = {
    "std::uint8_t": ("u8", 0, 2**8 - 1),
    "std::uint32_t": ("u32", 0, 2**32 - 1),
    "std::uint64_t": ("u64", 0, 2**64 - 1),
    "std::int32_t": ("i32", -(2**31), 2**31 - 1),
    "std::int64_t": ("i64", -(2**63), 2**63 - 1),
}
# Nested object formats: the object each names and how docs/records.md calls it.
OBJECT_FORMATS = {"Host": "host", "Devices": "device_sample", "StaticDevices": "cuda_static_device"}
OBJECT_HEADINGS = {"host": "The host object", "device_sample": "The device object",
                   "cuda_static_device": "The CUDA device object"}
# Keywords of a member's schema that the file may add to what the declaration gives.
REFINEMENTS = ("const", "enum", "pattern", "minLength", "propertyNames", "additionalProperties")


class Member:
    def __init__(self, ctype, key, fmt, presence, unit, meaning, argument):
        self.ctype, self.key, self.fmt, self.presence = ctype, key, fmt, presence
        self.unit, self.meaning, self.argument = unit, meaning, argument

    @property
    def optional(self):
        return self.presence != "Always"


def _split_args(text):
    """Top-level comma-separated arguments; string literals kept whole and
    adjacent literals joined."""
    args, depth, cur, i = [], 0, "", 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur += text[i:j + 1]
            i = j + 1
            continue
        if c in "(<":
            depth += 1
        elif c in ")>":
            depth -= 1
        if c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += c
        i += 1
    args.append(cur.strip())
    return args


def _literal(text):
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', text)
    return "".join(bytes(p, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8") for p in parts)


def _calls(body):
    """NAME(args) items of a macro body, in order."""
    out, i = [], 0
    pattern = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\(")
    while True:
        m = pattern.search(body, i)
        if not m:
            return out
        j, depth = m.end(), 1
        while depth:
            if body[j] == '"':
                j += 1
                while body[j] != '"':
                    j += 2 if body[j] == "\\" else 1
            elif body[j] == "(":
                depth += 1
            elif body[j] == ")":
                depth -= 1
            j += 1
        out.append((m.group(1), body[m.end():j - 1]))
        i = j


def read_declarations(path=DECLARATION):
    """(records, objects): record type -> members, object name -> members,
    in the declared order."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\\n", " ", text)
    defines = {}
    for line in text.split("\n"):
        m = re.match(r"#define (KOVRA_[A-Z0-9_]+)\((\w+)(?:, (\w+))?\)\s*(.*)$", line)
        if m:
            defines[m.group(1)] = m.group(4)

    def members(name):
        out = []
        for call, args in _calls(defines[name]):
            if call in ("X", "A"):
                a = _split_args(args)
                if len(a) != 6:
                    raise ValueError(f"{name}: {call}({args}) needs six arguments")
                out.append(Member(a[0], a[1], a[2], a[3], _literal(a[4]), _literal(a[5]), call == "A"))
            elif call in defines:
                out.extend(members(call))
            else:
                raise ValueError(f"{name}: unknown list {call}")
        return out

    records = {}
    for call, args in _calls(defines["KOVRA_RECORD_TYPES"]):
        kind, macro, _ = _split_args(args)
        records[kind] = members(macro)
    objects = {}
    for call, args in _calls(defines["KOVRA_OBJECT_TYPES"]):
        name, macro, _ = _split_args(args)
        objects[name] = members(macro)
    return records, objects


# ---- docs/records.md

def doc_type(m):
    if m.fmt == "Int":
        return "integer, " + INT_RANGES[m.ctype][0]
    if m.fmt == "QuotedInt":
        return f"string (decimal {INT_RANGES[m.ctype][0]})"
    return {"Str": "string", "Hex0x": "string", "LossName": "string", "Float": "number or null",
            "Fixed1": "number or null", "Word": "boolean", "Digit": "integer 0/1", "Host": "object",
            "Devices": "array of device objects", "StaticDevices": "array of CUDA device objects",
            "Counts": "object", "Losses": "object"}[m.fmt]


def doc_table(members, kind=None):
    rows = ["| member | type | unit | meaning |", "|---|---|---|---|"]
    if kind is not None:
        rows.append(f'| `type` | string |  | "{kind}" |')
    for m in members:
        unit = m.unit if m.unit else " "
        rows.append(f"| `{m.key}` | {doc_type(m)} | {unit} | {m.meaning.replace('|', chr(92) + '|')} |".replace(
            "|   |", "|  |"))
    return rows


def render_records_md(text, records, objects):
    lines = text.split("\n")
    headings = {f"### `{kind}`": (members, kind) for kind, members in records.items()}
    headings.update({f"### {OBJECT_HEADINGS[name]}": (members, None) for name, members in objects.items()})
    out, i, seen = [], 0, set()
    while i < len(lines):
        line = lines[i]
        out.append(line)
        i += 1
        if line in headings:
            seen.add(line)
            # The first table after the heading is the members' table.
            while i < len(lines) and not lines[i].startswith("|"):
                if lines[i].startswith("#"):
                    raise ValueError(f"docs/records.md: no table under {line}")
                out.append(lines[i])
                i += 1
            while i < len(lines) and lines[i].startswith("|"):
                i += 1
            out.extend(doc_table(*headings[line]))
    missing = set(headings) - seen
    if missing:
        raise ValueError(f"docs/records.md has no section {sorted(missing)}")
    return "\n".join(out)


# ---- docs/schema

def schema_description(meaning):
    # Code is quoted when it holds a separator, else written bare.
    return re.sub(r"`([^`]*)`", lambda m: f"'{m[1]}'" if "|" in m[1] else m[1], meaning)


def _ordered(generated, existing):
    """`generated` in the key order of `existing`, new keys last."""
    out = {k: generated[k] for k in (existing or {}) if k in generated}
    out.update({k: v for k, v in generated.items() if k not in out})
    return out


def member_schema(m, existing):
    if m.fmt == "Int":
        _, lo, hi = INT_RANGES[m.ctype]
        base = {"type": "integer", "minimum": lo, "maximum": hi}
    elif m.fmt in ("Float", "Fixed1"):
        base = {"type": ["number", "null"]}
    elif m.fmt == "Word":
        base = {"type": "boolean"}
    elif m.fmt == "Digit":
        base = {"type": "integer", "enum": [0, 1]}
    elif m.fmt == "Host":
        base = {"$ref": "#/$defs/host"}
    elif m.fmt in ("Devices", "StaticDevices"):
        base = {"type": "array", "items": {"$ref": f"#/$defs/{OBJECT_FORMATS[m.fmt]}"}}
    elif m.fmt in ("Counts", "Losses"):
        base = {"type": "object"}
    else:  # Str, QuotedInt, Hex0x, LossName
        base = {"type": "string"}
    existing = existing or {}
    for k in REFINEMENTS:
        if k in existing:
            base[k] = existing[k]
    if "const" in base:
        base.pop("type", None)
    # A narrower range than the C++ type allows is the schema's own.
    if "minimum" in existing and "minimum" in base and existing["minimum"] > base["minimum"]:
        base["minimum"] = existing["minimum"]
    if "maximum" in existing and "maximum" in base and existing["maximum"] < base["maximum"]:
        base["maximum"] = existing["maximum"]
    if m.fmt != "Host":
        base["description"] = schema_description(m.meaning)
    return _ordered(base, existing)


def object_schema(members, existing, kind=None):
    existing = existing or {}
    old_props = existing.get("properties", {})
    props = {}
    if kind is not None:
        props["type"] = {"const": kind, "description": "Record type."}
    for m in members:
        props[m.key] = member_schema(m, old_props.get(m.key))
    required = (["type"] if kind is not None else []) + [m.key for m in members if not m.optional]
    groups = {}
    for m in members:
        if m.optional:
            groups.setdefault(m.presence, []).append(m.key)
    dependent = {}
    for keys in groups.values():
        if len(keys) > 1:
            dependent[keys[0]] = keys[1:]
            dependent.update({k: [keys[0]] for k in keys[1:]})
    return props, required, dependent


def record_schema(kind, members, objects, existing):
    existing = existing or {}
    props, required, dependent = object_schema(members, existing, kind)
    out = {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$id": f"https://kovra.invalid/schema/{kind}.schema.json",
        "title": kind,
        "description": existing.get("description", ""),
        "$comment": existing.get("$comment", "Members appear in each line, and in each nested object, in the order "
                                 "\"properties\" lists them; JSON Schema cannot express member order, so "
                                 "docs/records.md states it and the schema test checks it."),
        "type": "object",
        "properties": props,
        "required": required,
        "additionalProperties": False,
    }
    if dependent:
        out["dependentRequired"] = dependent
    used = [OBJECT_FORMATS[m.fmt] for m in members if m.fmt in OBJECT_FORMATS]
    if used:
        defs, old_defs = {}, existing.get("$defs", {})
        for name in used:
            old = old_defs.get(name, {})
            p, r, _ = object_schema(objects[name], old)
            defs[name] = _ordered({"type": "object", "description": old.get("description", ""), "properties": p,
                                   "required": r, "additionalProperties": False}, old)
        out["$defs"] = defs
    return _ordered(out, existing)


# ---- python/kovra/record_members.py

def render_py(records, objects):
    def entries(members):
        return "".join(f"\n        ({m.key!r}, {None if not m.optional else m.presence!r})," for m in members)
    out = ['"""The members of every record line, in the order the recorder writes them:',
           "(key, group) pairs, group None for a member every line has, else the name",
           "of the optional group it is written with.",
           "",
           "Generated by scripts/gen_records.py from src/logging/record_members.h; do",
           'not edit."""',
           "",
           "RECORDS = {"]
    for kind, members in records.items():
        out.append(f"    {kind!r}: (\n        ('type', None),{entries(members)}\n    ),")
    out.append("}")
    out.append("")
    out.append("OBJECTS = {")
    for name, members in objects.items():
        out.append(f"    {name!r}: ({entries(members)}\n    ),")
    out.append("}")
    out.append("")
    out.append("")
    out.append("def keys(kind, groups=()):")
    out.append('    """Member keys of a record type (or nested object) whose optional groups')
    out.append('    `groups` are present, in order."""')
    out.append("    members = RECORDS[kind] if kind in RECORDS else OBJECTS[kind]")
    out.append("    return [key for key, group in members if group is None or group in groups]")
    out.append("")
    return "\n".join(out)


def outputs():
    """path -> text the declarations give."""
    records, objects = read_declarations()
    result = {}
    with open(RECORDS_MD, encoding="utf-8") as f:
        result[RECORDS_MD] = render_records_md(f.read(), records, objects)
    for kind, members in records.items():
        path = os.path.join(SCHEMA_DIR, f"{kind}.schema.json")
        existing = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                existing = json.load(f)
        result[path] = json.dumps(record_schema(kind, members, objects, existing), indent=2) + "\n"
    result[PY_MODULE] = render_py(records, objects)
    return result


def stale(result):
    out = []
    for path, text in result.items():
        try:
            with open(path, encoding="utf-8", newline="") as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        out.append(path)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="write nothing; fail when a file is out of date")
    args = parser.parse_args()
    result = outputs()
    paths = stale(result)
    if args.check:
        for path in paths:
            print(f"gen_records: {os.path.relpath(path, ROOT)} disagrees with src/logging/record_members.h; "
                  "run scripts/gen_records.py", file=sys.stderr)
        return 1 if paths else 0
    for path in paths:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(result[path])
        print(f"gen_records: wrote {os.path.relpath(path, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
