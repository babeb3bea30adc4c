"""`kovra export --format html`: one self-contained page, no network.

The page holds the timeline's tracks as JSON and a small canvas renderer:
one row per track (nested rows as tall as their deepest scope), a time
ruler, zoom around the cursor (Ctrl+wheel, W/S, the buttons), pan (drag,
Shift+wheel, A/D), a click that outlines an API call and its GPU work (same
correlation id) and lists the launch stack of a kernel, copy or set, and the
report's tables below; a banner above the tracks names what was lost when a
session lost records. `window.kovraTimeline` exposes the view for scripted
checks.
"""

from __future__ import annotations

import html as _html
import json

from . import formatting as f
from .timeline import Timeline

_CATS = ["kernel", "memcpy", "memset", "api", "scope", "system", "memory"]


def write_data(tl: Timeline, out) -> None:
    """Streams the timeline as one JSON object: "items" in time order (a
    slice is [lane, start, duration, name index, category index, depth,
    args], a counter sample [lane, ts, value], times in ns from the origin),
    then the lanes and processes, then the names."""
    names: dict[str, int] = {}
    cats = {c: i for i, c in enumerate(_CATS)}
    parts: list[str] = []

    def w(text: str) -> None:
        parts.append(text)
        if len(parts) >= 4096:
            out.write("".join(parts))
            parts.clear()

    # Inside a script element only "</" could end the element early.
    w(f'{{"origin_ns":{tl.t0},"span_ns":{max(1, tl.t1 - tl.t0)},"cats":{json.dumps(_CATS)},"items":[')
    first = True
    t0 = tl.t0
    for item in tl.items():
        if item[0] == "instant":
            continue  # losses are in the banner above the tracks
        sep = "" if first else ","
        first = False
        if item[0] == "counter":
            _, ts, lane, value = item
            w(f"{sep}[{lane},{ts - t0},{json.dumps(value)}]")
            continue
        _, start, end, lane, name, cat, args, depth, _ = item
        idx = names.get(name)
        if idx is None:
            idx = names[name] = len(names)
        w(f"{sep}[{lane},{start - t0},{end - start},{idx},{cats[cat]},{depth},{args.replace('<', _LT)}]")
    lanes = [{"pid": ln.pid, "tid": ln.tid, "name": ln.name, "sort": ln.sort, "counter": ln.counter}
             for ln in tl.lanes]
    procs = [{"pid": p.pid, "name": p.name, "sort": p.sort} for p in tl.processes]
    w('],"lanes":' + _json(lanes) + ',"processes":' + _json(procs) + ',"names":' + _json(list(names)) + "}")
    out.write("".join(parts))


_LT = "\\u003c"


def _json(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).replace("<", _LT)


class _Markup(str):
    """A table cell that is already HTML (escaped where it holds text)."""


def _cell(c) -> str:
    return c if isinstance(c, _Markup) else _html.escape(str(c))


def _reason(full: str, count: int | None = None) -> str:
    """A stall reason by its short label, with the metric's full name on hover."""
    text = f.short_reason(full) + ("" if count is None else f" {count}")
    return f'<span class="reason" title="{_html.escape(full)}">{_html.escape(text)}</span>'


_REASONS_SHOWN = 3


def _reasons_cell(reasons: dict) -> _Markup:
    """The leading stall reasons of a line; the rest are counted, and listed on hover."""
    items = list(reasons.items())
    parts = [_reason(r, n) for r, n in items[:_REASONS_SHOWN]]
    rest = items[_REASONS_SHOWN:]
    if rest:
        hover = "\n".join(f"{f.short_reason(r)} {n}  ({r})" for r, n in rest)
        parts.append(f'<span class="reason" title="{_html.escape(hover)}">+{len(rest)} more</span>')
    return _Markup(", ".join(parts))


def _table(title: str, header: list[str], rows: list[list], numeric: set[int]) -> str:
    h = "".join(f"<th>{_html.escape(c)}</th>" for c in header)
    body = []
    for r in rows:
        cells = "".join(f'<td class="{"n" if i in numeric else ""}">{_cell(c)}</td>'
                        for i, c in enumerate(r))
        body.append(f"<tr>{cells}</tr>")
    return f"<h3>{_html.escape(title)}</h3><table><thead><tr>{h}</tr></thead><tbody>{''.join(body)}</tbody></table>"


def loss_banner(tables: dict) -> str:
    """A warning above the timeline for every session that lost records;
    nothing when none did."""
    lines = []
    for s in tables["sessions"]:
        lost = s["lost"]
        if lost["complete"]:
            continue
        parts = []
        for source, x in lost["sources"].items():
            if source == "subscribe":
                parts.append(f"subscribe: {x['note']}")
            elif x["share"] is not None:
                parts.append(f"{source} {x['count']} ({f.fmt_pct(x['share'])} of {x['of']})")
            else:
                parts.append(f"{source} {x['count']}")
        where = "" if lost["summary"] else " (no session summary: counts from the records_lost lines)"
        lines.append(f"<li>session {_html.escape(s['session_id'][:8])} {_html.escape(s['app'])}{where}: "
                     f"{_html.escape('; '.join(parts))}</li>")
    if not lines:
        return ""
    return ('<div id="lost" role="alert"><b>Records were lost: this timeline and the tables below are '
            f"incomplete.</b><ul>{''.join(lines)}</ul></div>")


def report_html(tables: dict) -> str:
    parts = []
    for s in tables["sessions"]:
        parts.append(f"<h2>Session {_html.escape(s['session_id'])} &mdash; {_html.escape(s['app'])}</h2>")
        parts.append(f"<p>started {_html.escape(f.fmt_time(s['start_ns']))}, duration "
                     f"{_html.escape(f.fmt_ns(s['duration_ns']))}; GPU time {_html.escape(f.fmt_ns(s['gpu_ns']))}</p>")
        if s["devices"]:
            parts.append(_table("Devices", ["id", "name", "cc", "SMs", "kernels", "copies", "sets", "GPU time"],
                                [[d["id"], d["name"], d["compute_capability"], d["multiprocessors"] or "",
                                  d["kernels"], d["copies"], d["sets"], f.fmt_ns(d["gpu_ns"])] for d in s["devices"]],
                                {0, 3, 4, 5, 6, 7}))
        if s["kernels"]:
            parts.append(_table("GPU time per kernel", ["kernel", "count", "total", "mean", "p50", "p95", "max",
                                                        "share"],
                                [[k["name"], k["count"], f.fmt_ns(k["total_ns"]), f.fmt_ns(k["mean_ns"]),
                                  f.fmt_ns(k["p50_ns"]), f.fmt_ns(k["p95_ns"]), f.fmt_ns(k["max_ns"]),
                                  f.fmt_pct(k["share"])] for k in s["kernels"]], set(range(1, 8))))
        if s["scopes"]:
            parts.append(_table("GPU time per scope path", ["scope path", "calls", "wall", "kernels", "copies",
                                                            "sets", "GPU self", "GPU total", "share"],
                                [[x["path"], x["calls"], f.fmt_ns(x["wall_ns"]) if x["calls"] else "-", x["kernels"],
                                  x["copies"], x["sets"], f.fmt_ns(x["gpu_self_ns"]), f.fmt_ns(x["gpu_total_ns"]),
                                  f.fmt_pct(x["share"])] for x in s["scopes"]], set(range(1, 9))))
        if s["transfers"]:
            parts.append(_table("Copies and sets", ["kind", "src", "dst", "count", "bytes", "time", "bandwidth"],
                                [[t["kind"], t["src_kind"], t["dst_kind"], t["count"], f.fmt_bytes(t["bytes"]),
                                  f.fmt_ns(t["total_ns"]),
                                  f"{t['bandwidth_gbps']:.2f} GB/s" if t["bandwidth_gbps"] is not None else "-"]
                                 for t in s["transfers"]], {3, 4, 5, 6}))
        if s["launches"]:
            parts.append(_table("Launch configurations", ["kernel", "grid", "block", "regs", "smem B", "count",
                                                          "occupancy", "limited by", "blocks/SM"],
                                [[x["name"], x["grid"], x["block"], x["registers"],
                                  x["static_shared_bytes"] + x["dynamic_shared_bytes"], x["count"],
                                  f.fmt_occ(x["occupancy"]), x["limiting_resource"], x["max_active_blocks"]]
                                 for x in s["launches"]], {3, 4, 5, 6, 8}))
        if s.get("launch_sites"):
            parts.append(_table("Launch sites (GPU time per innermost frame of the program)",
                                ["launch site", "count", "kernels", "copies", "sets", "GPU time", "share"],
                                [[x["site"], x["count"], x["kernels"], x["copies"], x["sets"], f.fmt_ns(x["gpu_ns"]),
                                  f.fmt_pct(x["share"])] for x in s["launch_sites"]], {1, 2, 3, 4, 5, 6}))
        if s["stall_reasons"]:
            parts.append(_table(f"PC samples per stall reason ({f.plural(s['pc_samples'], 'sample')} in "
                                f"{f.plural(s.get('pc_sample_records', 0), 'record')})",
                                ["stall reason", "samples", "share"],
                                [[_Markup(_reason(x["reason"])), x["samples"], f.fmt_pct(x["share"])]
                                 for x in s["stall_reasons"]], {1, 2}))
        if s["pc_lines"]:
            parts.append(_table("Top source lines by PC samples", ["source line", "function", "samples", "share",
                                                                   "stall reasons"],
                                [[f.source_label(x["source_file"], x["source_line"]), x["function"], x["samples"],
                                  f.fmt_pct(x["share"]), _reasons_cell(x["stall_reasons"])]
                                 for x in s["pc_lines"]], {2, 3}))
        if s["sass_lines"]:
            parts.append(_table("Top source lines by executed instructions", ["source line", "function",
                                                                              "instructions", "executed"],
                                [[f.source_label(x["source_file"], x["source_line"]), x["function"],
                                  x["instructions"],
                                  x["executed"] if x["executed"] is not None else "-"] for x in s["sass_lines"]],
                                {2, 3}))
    return "\n".join(parts)


_STYLE = """
*{box-sizing:border-box}
body{margin:0;font:13px/1.35 system-ui,sans-serif;color:#1d2330;background:#fafbfc}
header{position:sticky;top:0;z-index:3;background:#1f2a44;color:#fff;padding:6px 10px;display:flex;gap:10px;align-items:center;flex-wrap:wrap}
header b{font-size:14px}header button{font:inherit;padding:1px 9px;cursor:pointer}
header .hint{opacity:.75;font-size:12px}
#view{position:relative;border-bottom:1px solid #ccd}
#rulerrow,.row{display:flex}
.row{border-bottom:1px solid #edf0f4}
.label{width:240px;flex:none;padding:2px 6px;border-right:1px solid #ccd;overflow:hidden;white-space:nowrap;text-overflow:ellipsis;background:#fff}
.group{padding:4px 6px;background:#e8ecf3;font-weight:600;border-top:1px solid #ccd}
#rulerrow{position:sticky;top:34px;z-index:2;background:#fff;border-bottom:1px solid #ccd}
canvas{display:block;flex:1 1 auto;min-width:0;cursor:grab}
#tracks{max-height:70vh;overflow-y:auto}
#tip{position:fixed;pointer-events:none;background:#111c;color:#fff;padding:4px 7px;border-radius:3px;font-size:12px;white-space:pre;display:none;z-index:5;max-width:60vw;overflow:hidden}
#report{padding:4px 12px 30px}
#stack{padding:6px 12px;background:#fff;border-bottom:1px solid #ccd;font-size:12px}#stack ol{margin:2px 0 0;padding-left:28px;font-family:monospace}
#lost{background:#fde8e6;color:#7a1410;border-bottom:2px solid #d9463b;padding:6px 12px}
#lost ul{margin:2px 0 0;padding-left:20px}
table{border-collapse:collapse;margin:4px 0 12px}th,td{padding:2px 8px;border-bottom:1px solid #e1e4ea;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}th{background:#eef1f6}
td.n{white-space:nowrap}td:not(.n){overflow-wrap:anywhere;max-width:60em}
.reason{border-bottom:1px dotted #99a;cursor:help}
"""

_SCRIPT = r"""
(function () {
  "use strict";
  const data = JSON.parse(document.getElementById("kovra-data").textContent);
  const procs = new Map(data.processes.map((p) => [p.pid, p]));
  const lanes = data.lanes.map((l) => ({
    name: l.name, kind: l.counter ? "counter" : "slices", events: [], points: [], pid: l.pid,
    group: procs.has(l.pid) ? procs.get(l.pid).name : String(l.pid),
    order: [procs.has(l.pid) ? procs.get(l.pid).sort : 1e12, l.pid, l.counter ? 1 : 0, l.sort, l.tid],
  }));
  for (const it of data.items) {
    if (it.length === 3) lanes[it[0]].points.push([it[1], it[2]]);
    else lanes[it[0]].events.push(it.slice(1));
  }
  data.items = null;
  data.tracks = lanes.slice().sort((a, b) => {
    for (let i = 0; i < a.order.length; i++) if (a.order[i] !== b.order[i]) return a.order[i] < b.order[i] ? -1 : 1;
    return 0;
  });
  const ROW = 18, LANE = 16;
  const tracksEl = document.getElementById("tracks");
  const ruler = document.getElementById("ruler");
  const tip = document.getElementById("tip");
  const rows = [];
  let v0 = 0, v1 = data.span_ns, lastVisible = 0, lastMarked = 0;
  // Correlation id picked by a click: the API call and its GPU work are outlined.
  let selected = null;

  function fmt(ns) {
    const a = Math.abs(ns);
    if (a < 1e3) return ns.toFixed(0) + " ns";
    if (a < 1e6) return (ns / 1e3).toFixed(3) + " us";
    if (a < 1e9) return (ns / 1e6).toFixed(3) + " ms";
    return (ns / 1e9).toFixed(3) + " s";
  }
  function hue(i) { return (i * 137.508) % 360; }
  function niceCeil(x) {
    const pow = Math.pow(10, Math.floor(Math.log10(x)));
    return [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= x);
  }
  function color(ev) {
    switch (data.cats[ev[3]]) {
      case "kernel": return "hsl(" + hue(ev[2]) + ",60%,62%)";
      case "memcpy": return "#e8a33d";
      case "memset": return "#9aa3ad";
      case "api": return "#6d8fd6";
      case "memory": return ev[5] && ev[5].op === "free" ? "#5fb37a" : "#d65f5f";
      case "scope": return "hsl(" + (140 + 25 * ev[4]) + ",45%," + (58 + 5 * (ev[4] % 3)) + "%)";
      default: return "#a77dd6";
    }
  }

  let group = null;
  for (const t of data.tracks) {
    if (t.group !== group) {
      group = t.group;
      const g = document.createElement("div");
      g.className = "group";
      g.textContent = group;
      tracksEl.appendChild(g);
    }
    const row = document.createElement("div");
    row.className = "row";
    const label = document.createElement("div");
    label.className = "label";
    label.textContent = t.name;
    label.title = t.name;
    const canvas = document.createElement("canvas");
    let h = ROW;
    if (t.kind === "slices") {
      let depth = 0, maxDur = 0;
      for (const e of t.events) { if (e[4] > depth) depth = e[4]; if (e[1] > maxDur) maxDur = e[1]; }
      t.maxDur = maxDur;
      h = (depth + 1) * LANE + 2;
    } else {
      h = 28;
      let max = 0;
      for (const p of t.points) if (p[1] > max) max = p[1];
      // Counter names end in their unit ("CPU %", "RAM used MiB"). A load in
      // percent is drawn against 0..100, anything else against a round
      // number above its largest sample; the scale is in the label and on
      // the track.
      t.unit = t.name.split(" ").pop();
      t.max = t.unit === "%" ? Math.max(100, max) : niceCeil(max || 1);
      t.scale = "0\u2013" + t.max + " " + t.unit;
      label.title = t.name + ", scale " + t.scale;
    }
    label.style.height = canvas.style.height = h + "px";
    row.appendChild(label);
    row.appendChild(canvas);
    tracksEl.appendChild(row);
    rows.push({ track: t, canvas: canvas, height: h });
    canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  }
  for (const r of rows) {
    r.canvas.addEventListener("mousemove", (ev) => hover(ev, r));
  }

  function lowerBound(events, t) {
    let lo = 0, hi = events.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (events[mid][0] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }

  function setup(canvas, h) {
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.clientWidth || 1;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return [ctx, w];
  }

  function drawRuler() {
    const [ctx, w] = setup(ruler, 22);
    const span = v1 - v0;
    const raw = span / Math.max(1, w / 110);
    const pow = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw);
    ctx.fillStyle = "#333";
    ctx.strokeStyle = "#999";
    ctx.font = "11px system-ui,sans-serif";
    for (let t = Math.ceil(v0 / step) * step; t <= v1; t += step) {
      const x = (t - v0) / span * w;
      ctx.beginPath(); ctx.moveTo(x + 0.5, 14); ctx.lineTo(x + 0.5, 22); ctx.stroke();
      ctx.fillText(fmt(t), x + 3, 11);
    }
    document.getElementById("range").textContent = fmt(v0) + " .. " + fmt(v1) + " (" + fmt(span) + ")";
  }

  function drawSlices(r) {
    const [ctx, w] = setup(r.canvas, r.height);
    const ev = r.track.events, span = v1 - v0;
    let visible = 0, marked = 0;
    const lastPx = [];
    ctx.font = "11px system-ui,sans-serif";
    ctx.textBaseline = "middle";
    for (let i = lowerBound(ev, v0 - r.track.maxDur); i < ev.length; i++) {
      const e = ev[i];
      if (e[0] > v1) break;
      if (e[0] + e[1] < v0) continue;
      visible++;
      const x0 = Math.max(0, (e[0] - v0) / span * w);
      const x1 = Math.min(w, (e[0] + e[1] - v0) / span * w);
      const d = e[4];
      const y = d * LANE + 1;
      if (selected !== null && e[5] && e[5].corr_id === selected) {
        marked++;
        ctx.fillStyle = color(e);
        ctx.fillRect(x0, y, Math.max(1, x1 - x0), LANE - 2);
        ctx.strokeStyle = "#d11";
        ctx.lineWidth = 2;
        ctx.strokeRect(x0 - 1, y, Math.max(1, x1 - x0) + 2, LANE - 2);
        continue;
      }
      // Slices narrower than a pixel that fall on the pixel already drawn add nothing.
      if (x1 - x0 < 1 && lastPx[d] === Math.floor(x0)) continue;
      lastPx[d] = Math.floor(x0);
      ctx.fillStyle = color(e);
      ctx.fillRect(x0, y, Math.max(1, x1 - x0), LANE - 2);
      if (x1 - x0 > 30) {
        ctx.save();
        ctx.beginPath(); ctx.rect(x0, y, x1 - x0, LANE - 2); ctx.clip();
        ctx.fillStyle = "#111";
        ctx.fillText(data.names[e[2]], x0 + 3, y + LANE / 2 - 1);
        ctx.restore();
      }
    }
    r.marked = marked;
    return visible;
  }

  function drawCounter(r) {
    const [ctx, w] = setup(r.canvas, r.height);
    const pts = r.track.points, span = v1 - v0, h = r.height - 4;
    ctx.fillStyle = "#7fa7d9";
    ctx.beginPath();
    ctx.moveTo(0, r.height);
    let visible = 0;
    for (let i = 0; i < pts.length; i++) {
      const x = (pts[i][0] - v0) / span * w;
      const y = r.height - 2 - pts[i][1] / r.track.max * h;
      const nx = i + 1 < pts.length ? (pts[i + 1][0] - v0) / span * w : w;
      if (nx < 0 || x > w) continue;
      if (x >= 0 && x <= w) visible++;
      ctx.lineTo(Math.max(0, x), y);
      ctx.lineTo(Math.min(w, nx), y);
    }
    ctx.lineTo(w, r.height);
    ctx.closePath();
    ctx.fill();
    // The scale: its maximum on a line at the top, 0 at the bottom, at the right edge.
    ctx.strokeStyle = "#c5cedb";
    ctx.beginPath(); ctx.moveTo(0, 2.5); ctx.lineTo(w, 2.5); ctx.stroke();
    ctx.fillStyle = "#445";
    ctx.font = "10px system-ui,sans-serif";
    ctx.textAlign = "right";
    ctx.textBaseline = "top";
    ctx.fillText(r.track.max + " " + r.track.unit, w - 3, 3);
    ctx.textBaseline = "bottom";
    ctx.fillText("0", w - 3, r.height);
    ctx.textAlign = "left";
    return visible;
  }

  let pending = false;
  function draw() {
    pending = false;
    drawRuler();
    let n = 0;
    for (const r of rows) n += r.track.kind === "slices" ? drawSlices(r) : drawCounter(r);
    lastVisible = n;
    lastMarked = rows.reduce((m, r) => m + (r.marked || 0), 0);
  }
  function request() { if (!pending) { pending = true; requestAnimationFrame(draw); } }

  function setView(a, b) {
    const minSpan = 100;
    if (b - a < minSpan) { const c = (a + b) / 2; a = c - minSpan / 2; b = c + minSpan / 2; }
    const span = b - a, full = data.span_ns;
    if (span >= full) { a = 0; b = full; }
    else if (a < 0) { b -= a; a = 0; }
    else if (b > full) { a -= b - full; b = full; }
    v0 = a; v1 = b;
    request();
  }
  function zoom(factor, frac) {
    if (frac === undefined) frac = 0.5;
    const c = v0 + (v1 - v0) * frac;
    setView(c - (c - v0) / factor, c + (v1 - c) / factor);
  }
  function pan(frac) { const d = (v1 - v0) * frac; setView(v0 + d, v1 + d); }

  function fracOf(ev, canvas) {
    const rect = canvas.getBoundingClientRect();
    return Math.min(1, Math.max(0, (ev.clientX - rect.left) / Math.max(1, rect.width)));
  }
  function sliceAt(ev, r) {
    const rect = r.canvas.getBoundingClientRect();
    const t = v0 + (v1 - v0) * fracOf(ev, r.canvas);
    const depth = Math.floor((ev.clientY - rect.top - 1) / LANE);
    const evs = r.track.events;
    const slack = (v1 - v0) / Math.max(1, rect.width);
    let found = null;
    for (let i = lowerBound(evs, t - r.track.maxDur - slack); i < evs.length && evs[i][0] <= t + slack; i++) {
      const e = evs[i];
      if (e[4] === depth && e[0] <= t + slack && e[0] + e[1] >= t - slack) found = e;
    }
    return found;
  }
  function hover(ev, r) {
    const f = fracOf(ev, r.canvas), t = v0 + (v1 - v0) * f;
    let text = "";
    if (r.track.kind === "slices") {
      const e = sliceAt(ev, r);
      if (e) {
        text = data.names[e[2]] + "\nstart " + fmt(e[0]) + "  duration " + fmt(e[1]);
        for (const k in e[5]) text += "\n" + k + ": " + JSON.stringify(e[5][k]);
        if (e[5] && e[5].corr_id !== undefined) text += "\n(click: outline its API call and GPU work)";
      }
    } else {
      let last = null;
      for (const p of r.track.points) { if (p[0] <= t) last = p; else break; }
      if (last) text = r.track.name + ": " + last[1] + " at " + fmt(last[0]) + "\nscale " + r.track.scale;
    }
    if (!text) { tip.style.display = "none"; return; }
    tip.textContent = text;
    tip.style.left = Math.min(ev.clientX + 12, window.innerWidth - 300) + "px";
    tip.style.top = (ev.clientY + 14) + "px";
    tip.style.display = "block";
  }

  let drag = null;
  document.getElementById("view").addEventListener("mousedown", (ev) => {
    if (ev.target.tagName === "CANVAS") drag = { x: ev.clientX, v0: v0, v1: v1, w: ev.target.clientWidth };
  });
  window.addEventListener("mousemove", (ev) => {
    if (!drag) return;
    const d = (drag.x - ev.clientX) / Math.max(1, drag.w) * (drag.v1 - drag.v0);
    setView(drag.v0 + d, drag.v1 + d);
  });
  window.addEventListener("mouseup", (ev) => {
    if (drag && Math.abs(ev.clientX - drag.x) < 3) {
      const r = rows.find((x) => x.canvas === ev.target);
      const e = r && r.track.kind === "slices" ? sliceAt(ev, r) : null;
      select(e && e[5] && e[5].corr_id !== undefined ? e[5].corr_id : null);
      showStack(e);
    }
    drag = null;
  });
  function select(corr) { selected = corr; request(); }
  // The launch stack of a clicked kernel, copy or set, one frame per line,
  // outermost first; a click elsewhere hides it.
  function showStack(e) {
    const panel = document.getElementById("stack");
    const stack = e && e[5] ? e[5].stack : undefined;
    if (typeof stack !== "string" || !stack) { panel.hidden = true; return; }
    const title = document.createElement("b");
    title.textContent = "Launch stack of " + data.names[e[2]] + " (outermost frame first)";
    const list = document.createElement("ol");
    for (const frame of stack.split("|")) {
      const item = document.createElement("li");
      item.textContent = frame;
      list.append(item);
    }
    panel.replaceChildren(title, list);
    panel.hidden = false;
  }
  document.getElementById("view").addEventListener("wheel", (ev) => {
    if (ev.target.tagName !== "CANVAS") return;
    if (ev.ctrlKey || ev.metaKey) {
      ev.preventDefault();
      zoom(Math.pow(1.0015, -ev.deltaY), fracOf(ev, ev.target));
    } else if (ev.shiftKey || Math.abs(ev.deltaX) > Math.abs(ev.deltaY)) {
      ev.preventDefault();
      pan((ev.deltaX || ev.deltaY) / 800);
    }
  }, { passive: false });
  window.addEventListener("keydown", (ev) => {
    if (ev.target.tagName === "INPUT") return;
    const k = ev.key.toLowerCase();
    if (k === "w") zoom(1.5); else if (k === "s") zoom(1 / 1.5);
    else if (k === "a") pan(-0.2); else if (k === "d") pan(0.2);
  });
  document.getElementById("zin").onclick = () => zoom(2);
  document.getElementById("zout").onclick = () => zoom(0.5);
  document.getElementById("reset").onclick = () => setView(0, data.span_ns);
  window.addEventListener("resize", request);

  window.kovraTimeline = {
    tracks: () => data.tracks.map((t) => t.group + " / " + t.name),
    scales: () => data.tracks.filter((t) => t.kind === "counter").map((t) => [t.name, t.max, t.unit]),
    view: () => [v0, v1],
    span: () => data.span_ns,
    setView: (a, b) => { setView(a, b); draw(); },
    zoom: (f, frac) => { zoom(f, frac); draw(); },
    visible: () => lastVisible,
    select: (corr) => { select(corr); draw(); },
    marked: () => lastMarked,
  };
  draw();
})();
"""


def write(tl: Timeline, tables: dict, out) -> None:
    title = _html.escape(f"kovra timeline: {tables['base_path']}")
    banner = loss_banner(tables)
    out.write(f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<style>{_STYLE}</style></head>
<body>
<header><b>{title}</b><span id="range"></span>
<button id="zin" title="zoom in (W)">+</button><button id="zout" title="zoom out (S)">&minus;</button>
<button id="reset" title="whole recording">reset</button>
<span class="hint">Ctrl+wheel or W/S zoom &middot; drag, Shift+wheel or A/D pan &middot; hover for details, click to follow a call to its GPU work and see its stack</span></header>
{banner}<div id="view"><div id="rulerrow"><div class="label">time</div><canvas id="ruler" style="height:22px"></canvas></div>
<div id="tracks"></div></div>
<div id="stack" hidden></div>
<div id="tip"></div>
<section id="report">{report_html(tables)}</section>
<script id="kovra-data" type="application/json">""")
    write_data(tl, out)
    out.write(f"""</script>
<script>{_SCRIPT}</script>
</body></html>
""")
