"""A small JSON Schema validator, standard library only, for the schemas in
docs/schema: the keywords they use and nothing else. A keyword it does not
know is an error, so a schema can never rely on a check that silently does
not happen here.

The record test validates every line with Ajv as well; this one stays for
what Ajv cannot see, as JavaScript reads every JSON number as a double:
- integers exactly as written: an integer member written as 7.0 or 1e3 (the
  float format) is an error here, while Ajv reads 7 and 1000;
- the full 64-bit ranges: u64 and i64 members are compared as the integers
  written, so a value one past a bound (which rounds onto the bound as a
  double) is an error here.
"""

from __future__ import annotations

import json
import os
import re

ANNOTATIONS = {"$schema", "$id", "title", "description", "$comment", "$defs"}
KEYWORDS = ANNOTATIONS | {"type", "const", "enum", "minimum", "maximum", "pattern", "minLength", "properties",
                          "required", "additionalProperties", "propertyNames", "items", "dependentRequired", "$ref"}


def _is_type(value, name: str) -> bool:
    if name == "integer":
        return type(value) is int
    if name == "number":
        return type(value) in (int, float)
    return {"string": str, "boolean": bool, "null": type(None), "object": dict, "array": list}[name] is type(value)


class Validator:
    def __init__(self, schema: dict, folder: dict[str, dict] | None = None) -> None:
        """`folder`: the schemas a reference to another file may name, by file
        name (the schemas share one folder, so a relative reference is a
        file name)."""
        self.root = schema
        self._folder = folder or {}
        self._patterns: dict[str, re.Pattern] = {}

    def errors(self, value) -> list[str]:
        out: list[str] = []
        self._check(value, self.root, "$", out)
        return out

    def _resolve(self, ref: str) -> dict:
        file, _, pointer = ref.partition("#")
        if file and file not in self._folder:
            raise ValueError(f"reference to a schema that is not in the folder: {ref}")
        if pointer and not pointer.startswith("/"):
            raise ValueError(f"only JSON pointers are supported: {ref}")
        node = self._folder[file] if file else self.root
        for part in pointer[1:].split("/") if pointer else ():
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def _check(self, value, schema: dict, where: str, out: list[str]) -> None:
        unknown = set(schema) - KEYWORDS
        if unknown:
            raise ValueError(f"schema keyword(s) this validator does not know: {sorted(unknown)}")
        if "$ref" in schema:
            file = schema["$ref"].partition("#")[0]
            # Local references inside the target are its own file's.
            owner = Validator(self._folder[file], self._folder) if file in self._folder else self
            owner._check(value, self._resolve(schema["$ref"]), where, out)
        if "type" in schema:
            types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
            if not any(_is_type(value, t) for t in types):
                out.append(f"{where}: {json.dumps(value)[:80]} is not of type {'/'.join(types)}")
                return
        if "const" in schema and not _same(value, schema["const"]):
            out.append(f"{where}: {json.dumps(value)[:80]} is not {json.dumps(schema['const'])}")
        if "enum" in schema and not any(_same(value, e) for e in schema["enum"]):
            out.append(f"{where}: {json.dumps(value)[:80]} is not one of {schema['enum']}")
        if type(value) in (int, float):
            if "minimum" in schema and value < schema["minimum"]:
                out.append(f"{where}: {value} is below {schema['minimum']}")
            if "maximum" in schema and value > schema["maximum"]:
                out.append(f"{where}: {value} is above {schema['maximum']}")
        if type(value) is str:
            if "minLength" in schema and len(value) < schema["minLength"]:
                out.append(f"{where}: shorter than {schema['minLength']}")
            if "pattern" in schema:
                p = self._patterns.get(schema["pattern"])
                if p is None:
                    p = self._patterns[schema["pattern"]] = re.compile(schema["pattern"])
                if not p.search(value):
                    out.append(f"{where}: {json.dumps(value)[:80]} does not match {schema['pattern']}")
        if type(value) is dict:
            props = schema.get("properties", {})
            for key in schema.get("required", ()):
                if key not in value:
                    out.append(f"{where}: member '{key}' is missing")
            for key, deps in schema.get("dependentRequired", {}).items():
                if key in value:
                    for dep in deps:
                        if dep not in value:
                            out.append(f"{where}: member '{dep}' is missing, though '{key}' is there")
            for key, member in value.items():
                if "propertyNames" in schema:
                    self._check(key, schema["propertyNames"], f"{where} key {key!r}", out)
                if key in props:
                    self._check(member, props[key], f"{where}.{key}", out)
                elif schema.get("additionalProperties") is False:
                    out.append(f"{where}: member '{key}' is not in the schema")
                elif isinstance(schema.get("additionalProperties"), dict):
                    self._check(member, schema["additionalProperties"], f"{where}.{key}", out)
        if type(value) is list and "items" in schema:
            for i, item in enumerate(value):
                self._check(item, schema["items"], f"{where}[{i}]", out)


def _same(a, b) -> bool:
    # JSON has no booleans among its numbers: true is not 1.
    return type(a) is type(b) and a == b or (type(a) in (int, float) and type(b) in (int, float) and a == b)


def load_schemas(folder: str) -> dict[str, Validator]:
    """Record type -> validator, from every <type>.schema.json of the folder."""
    files = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".schema.json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                files[name] = json.load(f)
    return {name[: -len(".schema.json")]: Validator(schema, files) for name, schema in files.items()}


def check_line(schemas: dict[str, Validator], line: str) -> list[str]:
    """The problems of one log line; none when it matches its type's schema."""
    rec = json.loads(line)
    if type(rec) is not dict:
        return ["not a JSON object"]
    kind = rec.get("type")
    if kind not in schemas:
        return [f"no schema for record type {kind!r}"]
    return schemas[kind].errors(rec)
