#!/usr/bin/env python3
"""Checks that the libraries of src/ include one another in one direction only.

Reads the #include "folder/..." lines of every source and header below src/
and fails, naming each, when a library includes a header of a library it may
not use (src/README.md draws who may use whom).

usage: scripts/check_includes.py [--root DIR]
"""

from __future__ import annotations

import argparse
import os
import re
import sys

# Who may use whom; a library always may use itself.
MAY_USE = {
    "platform": set(),
    "logging": {"platform"},
    "collectors": {"logging", "platform"},
    "profiling": {"logging", "platform"},
    "monitor": {"profiling", "collectors", "logging", "platform"},
    "runtime": {"monitor", "profiling", "collectors", "logging", "platform"},
    "python": {"runtime", "profiling", "logging", "platform"},
}

# Includes upwards that are known and documented in src/README.md, as
# (file, included header) pairs, so a new one anywhere fails. None today.
KNOWN_EXCEPTIONS: set[tuple[str, str]] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"', re.M)


def violations(src):
    out = []
    for lib in sorted(os.listdir(src)):
        folder = os.path.join(src, lib)
        if not os.path.isdir(folder):
            continue
        if lib not in MAY_USE:
            out.append(f"src/{lib}: a library src/README.md and this script do not know")
            continue
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    used = m.group(1)
                    header = m.group(0).split('"')[1]
                    if used == lib or used not in MAY_USE or used in MAY_USE[lib]:
                        continue
                    if (rel, header) in KNOWN_EXCEPTIONS:
                        continue
                    out.append(f"src/{rel}: includes {header}, but {lib} may not use {used}")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the checkout to check (default: this script's checkout)")
    args = parser.parse_args()
    found = violations(os.path.join(args.root, "src"))
    for line in found:
        print(f"check_includes: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
