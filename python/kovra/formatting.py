"""How the tools print times, sizes, shares, names and tables."""

from __future__ import annotations

import datetime

def fmt_ns(ns) -> str:
    if ns is None:
        return "-"
    ns = float(ns)
    a = abs(ns)
    if a < 1e3:
        return f"{ns:.0f} ns"
    if a < 1e6:
        return f"{ns / 1e3:.3f} us"
    if a < 1e9:
        return f"{ns / 1e6:.3f} ms"
    return f"{ns / 1e9:.3f} s"


def fmt_bytes(n) -> str:
    n = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.2f} {unit}"
        n /= 1024
    return f"{n:.2f} TiB"


def fmt_pct(x) -> str:
    return f"{100.0 * x:.1f}%"


def fmt_occ(x) -> str:
    try:
        return f"{float(x):.3f}"
    except (TypeError, ValueError):
        return "-"


def fmt_time(ns) -> str:
    if ns is None:
        return "-"
    t = datetime.datetime.fromtimestamp(ns / 1e9, tz=datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S.") + f"{t.microsecond // 1000:03d} UTC"


def table(title: str, header: list[str], rows: list[list], right: set[int] | None = None) -> list[str]:
    """Columns padded to their widest cell; numbers right-aligned."""
    right = right if right is not None else set(range(1, len(header)))
    cells = [[str(c) for c in header]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]

    def line(r):
        parts = [r[i].rjust(widths[i]) if i in right else r[i].ljust(widths[i]) for i in range(len(r))]
        return "  " + "  ".join(parts).rstrip()

    out = ["", title, line(cells[0]), "  " + "  ".join("-" * w for w in widths)]
    out += [line(r) for r in cells[1:]]
    return out


_STALL_PREFIX = "smsp__pcsamp_warps_issue_stalled_"
_NOT_ISSUED = "_not_issued"


def short_reason(name: str) -> str:
    """A readable label for a stall reason: every reason's metric name starts
    with the same long prefix, which says nothing; the rest is spelled out
    ("smsp__pcsamp_warps_issue_stalled_long_scoreboard_not_issued" reads
    "long scoreboard (not issued)"). Other names are kept as they are."""
    if not name.startswith(_STALL_PREFIX) or len(name) == len(_STALL_PREFIX):
        return name
    rest = name[len(_STALL_PREFIX):]
    suffix = ""
    if rest.endswith(_NOT_ISSUED) and len(rest) > len(_NOT_ISSUED):
        rest, suffix = rest[: -len(_NOT_ISSUED)], " (not issued)"
    return rest.replace("_", " ") + suffix


ELLIPSIS = "..."


def clip(text: str, limit: int = 60) -> str:
    """Cuts the middle out of a long text: names that differ only at their
    end (template arguments, a kernel's variant) stay apart."""
    if len(text) <= limit:
        return text
    keep = max(2, limit - len(ELLIPSIS))
    head = (keep + 1) // 2
    return text[:head] + ELLIPSIS + text[len(text) - (keep - head):]


def clip_all(texts, limit: int = 60) -> dict[str, str]:
    """The cut form of each text, such that two different texts never print
    the same: where cuts collide, those texts get longer cuts until they
    differ (at worst, whole)."""
    unique = list(dict.fromkeys(texts))
    shown_as = {t: clip(t, limit) for t in unique}
    pending = unique
    width = limit
    while True:
        groups: dict[str, list[str]] = {}
        for t in pending:
            groups.setdefault(shown_as[t], []).append(t)
        pending = [t for g in groups.values() if len(g) > 1 for t in g]
        # A cut may also equal a text shown whole: that text is never cut, so
        # growing the cut of the others settles it.
        whole = {t for t in unique if shown_as[t] == t}
        pending += [t for t in unique if shown_as[t] != t and shown_as[t] in whole and t not in pending]
        if not pending:
            return shown_as
        width += max(4, width // 4)
        for t in pending:
            shown_as[t] = clip(t, width)


def source_label(file: str, line) -> str:
    """Where a sample's instruction comes from; samples the module maps to
    no line (code built without line information) say so."""
    has_line = type(line) is int and line > 0
    if not file:
        return f"(no source file):{line}" if has_line else "(no source line)"
    return f"{file}:{line}" if has_line else f"{file} (no line)"


def plural(n: int, one: str, many: str | None = None) -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"



def clip_left(text: str, limit: int) -> str:
    """Keeps the end of a stack, where its innermost frames are."""
    return text if len(text) <= limit else "..." + text[-(limit - 3):]
