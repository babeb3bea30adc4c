"""`kovra report`: the model's tables of one recording as text."""

from __future__ import annotations

from .memory import render as render_memory
from .formatting import (clip, clip_all, clip_left, fmt_bytes, fmt_ns, fmt_occ, fmt_pct, fmt_time, plural, short_reason,
                         source_label, table)


def render_text(report: dict, by_stack: bool = False) -> str:
    out = [f"kovra report: {report['base_path']}"]
    out += render_losses(report["sessions"])
    if not report["sessions"]:
        out.append("no sessions with usable records")
    for s in report["sessions"]:
        out += render_session(s, len(report["sessions"]) > 1)
        out += render_launch_sites(s, by_stack)
        out += render_telemetry(s)
        out += render_memory(s)
    return "\n".join(out) + "\n"


def render_launch_sites(s: dict, by_stack: bool) -> list[str]:
    if by_stack:
        rows, total, key = s.get("launch_stacks", []), s.get("launch_stack_count", 0), "stack"
        title, header = "Launch sites by whole stack (outermost frame first)", "stack"
    else:
        rows, total, key = s.get("launch_sites", []), s.get("launch_site_count", 0), "site"
        title, header = "Launch sites (GPU time per innermost frame of the program)", "launch site"
    if not rows:
        return []
    if total > len(rows):
        title += f" (top {len(rows)} of {total})"
    table_rows = [[clip_left(x[key], 100 if by_stack else 60), x["count"], x["kernels"], x["copies"], x["sets"],
                   fmt_ns(x["gpu_ns"]), fmt_pct(x["share"])] for x in rows]
    return table(title, [header, "count", "kernels", "copies", "sets", "GPU time", "share"], table_rows,
                 right={1, 2, 3, 4, 5, 6})


def render_losses(sessions: list[dict]) -> list[str]:
    """The warning that opens the report when a session lost records: the
    tables after it count only what was written."""
    hit = [s for s in sessions if not s["lost"]["complete"]]
    if not hit:
        return []
    out = ["", "WARNING: records were lost; the tables below count only what was written."]
    for s in hit:
        lost = s["lost"]
        where = ("totals from the session summary" if lost["summary"] else
                 "summed from records_lost lines; no session summary, the process may have ended early")
        rows = [[source, x["count"], fmt_pct(x["share"]) if x["share"] is not None else "-", x["of"] or "-"]
                for source, x in lost["sources"].items() if source != "subscribe"]
        title = f"lost in session {s['session_id']} ({s['app'] or 'app'}), {where}"
        if rows:
            out += table(title, ["source", "lost", "share", "of"], rows, right={1, 2})
        else:
            out += ["", title]
        if not lost["gpu_tracing_started"]:
            out.append(f"  {lost['sources']['subscribe']['note']}")
    return out


def render_session(s: dict, several: bool) -> list[str]:
    out = [""] + (["=" * 78] if several else []) + [
           f"session {s['session_id']}  app {s['app']!r}  pid {s['pid'] if s['pid'] is not None else '-'}"]
    state = "" if s["complete"] else "  (no init or shutdown record: times from the records seen)"
    out.append(f"  started {fmt_time(s['start_ns'])}, duration {fmt_ns(s['duration_ns'])}{state}")
    for d in s["devices"]:
        extra = f", cc {d['compute_capability']}" if d["compute_capability"] else ""
        if d["multiprocessors"] is not None:
            extra += f", {d['multiprocessors']} SMs"
        out.append(f"  device {d['id']}: {d['name'] or '(unnamed)'}{extra}; {plural(d['kernels'], 'kernel')}, "
                   f"{plural(d['copies'], 'copy', 'copies')}, {plural(d['sets'], 'set')}, "
                   f"GPU time {fmt_ns(d['gpu_ns'])}")
    r = s["records"]
    out.append(f"  records: {plural(r.get('kernel_event', 0), 'kernel')}, "
               f"{plural(r.get('memcpy_event', 0), 'copy', 'copies')}, {plural(r.get('memset_event', 0), 'set')}, "
               f"{plural(r.get('scope_begin', 0), 'scope')}, "
               f"{plural(r.get('system_start', 0), 'system period')}")
    if r.get("profile_sample", 0):
        out.append(f"  profiling: {plural(r['profile_sample'], 'profile_sample record')}: "
                   f"{plural(s.get('pc_sample_records', 0), 'PC sample record')} counting "
                   f"{plural(s['pc_samples'], 'sample')}, "
                   f"{plural(s.get('sass_records', 0), 'instruction record')}")
    out.append(f"  GPU time (sum over kernels, copies and sets): {fmt_ns(s['gpu_ns'])}")

    if s["kernels"]:
        names = clip_all([k["name"] for k in s["kernels"]], 60)
        rows = [[names[k["name"]], k["count"], fmt_ns(k["total_ns"]), fmt_ns(k["mean_ns"]), fmt_ns(k["p50_ns"]),
                 fmt_ns(k["p95_ns"]), fmt_ns(k["max_ns"]), fmt_pct(k["share"])] for k in s["kernels"]]
        more = s["kernel_names"] - len(s["kernels"])
        title = "GPU time per kernel" + (f" (top {len(rows)} of {s['kernel_names']})" if more else "")
        out += table(title, ["kernel", "count", "total", "mean", "p50", "p95", "max", "share"], rows)

    if s["scopes"]:
        paths = clip_all([x["path"] for x in s["scopes"]], 50)
        rows = [[paths[x["path"]], x["calls"], fmt_ns(x["wall_ns"]) if x["calls"] else "-",
                 x["kernels"], x["copies"], x["sets"], fmt_ns(x["gpu_self_ns"]), fmt_ns(x["gpu_total_ns"]),
                 fmt_pct(x["share"])] for x in s["scopes"]]
        out += table("GPU time per scope path (self: issued directly in the scope; total: with inner scopes)",
                     ["scope path", "calls", "wall", "kernels", "copies", "sets", "GPU self", "GPU total",
                      "share"], rows)

    if s["transfers"]:
        rows = []
        for t in s["transfers"]:
            kind = t["kind"] if t["kind"] == "memset" else f"{t['kind']} {t['src_kind']}->{t['dst_kind']}"
            bw = f"{t['bandwidth_gbps']:.2f} GB/s" if t["bandwidth_gbps"] is not None else "-"
            rows.append([kind, t["count"], fmt_bytes(t["bytes"]), fmt_ns(t["total_ns"]), bw])
        out += table("Copies and sets", ["kind", "count", "bytes", "time", "bandwidth"], rows)

    if s["launches"]:
        names = clip_all([x["name"] for x in s["launches"]], 40)
        rows = [[names[x["name"]], x["device_id"], x["grid"], x["block"], x["registers"],
                 x["static_shared_bytes"] + x["dynamic_shared_bytes"], x["count"], fmt_occ(x["occupancy"]),
                 x["limiting_resource"] or "-", x["max_active_blocks"]] for x in s["launches"]]
        more = s["launch_configs"] - len(rows)
        title = "Launch configurations" + (f" (top {len(rows)} of {s['launch_configs']})" if more else "")
        out += table(title, ["kernel", "dev", "grid", "block", "regs", "smem B", "count", "occupancy",
                             "limited by", "blocks/SM"], rows, right={1, 4, 5, 6, 7, 9})
    if s["records"].get("kernel_without_details"):
        n = s["records"]["kernel_without_details"]
        out.append(f"  ({plural(n, 'kernel')} {'was' if n == 1 else 'were'} recorded without launch details)")

    if s["stall_reasons"]:
        rows = [[x.get("label") or short_reason(x["reason"]), x["samples"], fmt_pct(x["share"])]
                for x in s["stall_reasons"]]
        out += table(f"PC samples per stall reason ({plural(s['pc_samples'], 'sample')} in "
                     f"{plural(s.get('pc_sample_records', 0), 'record')})", ["stall reason", "samples", "share"],
                     rows)
        rows = []
        lines = clip_all([source_label(x["source_file"], x["source_line"]) for x in s["pc_lines"]], 50)
        funcs = clip_all([x["function"] for x in s["pc_lines"]], 30)
        for x in s["pc_lines"]:
            top_reasons = ", ".join(f"{short_reason(r)} {n}" for r, n in list(x["stall_reasons"].items())[:3])
            rows.append([lines[source_label(x["source_file"], x["source_line"])], funcs[x["function"]],
                         x["samples"], fmt_pct(x["share"]), top_reasons])
        out += table("Top source lines by PC samples", ["source line", "function", "samples", "share",
                                                        "stall reasons"], rows, right={2, 3})

    if s["sass_lines"]:
        header = ["source line", "function", "instructions"]
        if s["sass_has_counts"]:
            header.append("executed")
        rows = []
        lines = clip_all([source_label(x["source_file"], x["source_line"]) for x in s["sass_lines"]], 50)
        funcs = clip_all([x["function"] for x in s["sass_lines"]], 30)
        for x in s["sass_lines"]:
            row = [lines[source_label(x["source_file"], x["source_line"])], funcs[x["function"]],
                   x["instructions"]]
            if s["sass_has_counts"]:
                row.append(x["executed"])
            rows.append(row)
        out += table("Top source lines by executed instructions (SASS records per line)", header, rows,
                     right={2, 3})

    if s["system_periods"]:
        rows = [[p["name"], p["count"], fmt_ns(p["total_ns"])] for p in s["system_periods"]]
        out += table("System periods", ["name", "count", "time"], rows)

    if s.get("graphs"):
        rows = []
        for g in s["graphs"]:
            rows.append([f"graph {g['graph_id']}", "", g["launches"], g["kernels"], fmt_ns(g["total_ns"])])
            for n in g["nodes"]:
                rows.append([f"  {clip(n['name'], 50)}", n["node_id"], "", n["count"], fmt_ns(n["total_ns"])])
        out += table("CUDA graphs (kernels by graph and node)", ["graph / kernel", "node", "launches", "kernels",
                                                                 "GPU time"], rows, right={1, 2, 3})
    return out


def render_telemetry(s: dict) -> list[str]:
    """Energy and power per scope path and the per-device summary, from the
    telemetry backend's snapshots in the scope and system records."""
    t = s.get("telemetry") or {}
    out = []

    def num(v, fmt):
        return fmt.format(v) if v is not None else "-"

    if t.get("scopes"):
        rows = []
        paths = clip_all([x["path"] for x in t["scopes"]], 50)
        for x in t["scopes"]:
            energy = num(x["energy_j"], "{:.3f}")
            if x["short_calls"]:
                # Begin and end fell within one sampling period: no energy
                # can be told for those calls.
                energy += f" ({x['short_calls']} < period)" if x["measured_calls"] else " (< period)"
            rows.append([paths[x["path"]], x["calls"], energy, num(x["mean_power_w"], "{:.1f}"),
                         num(x["peak_temp_c"], "{}"), num(x["lowest_sm_clock_mhz"], "{}"),
                         fmt_pct(x["throttled_share"])])
        out += table("Power and energy per scope path (energy from the counters at begin and end; "
                     "< period: shorter than the sampling period)",
                     ["scope path", "calls", "energy J", "mean W", "peak °C", "min SM MHz", "throttled"], rows,
                     right={1, 2, 3, 4, 5, 6})
    if t.get("devices"):
        rows = [[f"{d['id']}: {clip(d['name'] or '(unnamed)', 30)}", d["samples"], num(d["energy_j"], "{:.3f}"),
                 num(d["mean_power_w"], "{:.1f}"), num(d["peak_power_w"], "{:.1f}"), num(d["peak_temp_c"], "{}"),
                 f"{num(d['lowest_sm_clock_mhz'], '{}')}-{num(d['highest_sm_clock_mhz'], '{}')}",
                 fmt_pct(d["throttled_share"]), d["peak_used_mib"], "yes" if d["lost"] else ""]
                for d in t["devices"]]
        out += table("GPU telemetry per device", ["device", "samples", "energy J", "mean W", "peak W", "peak °C",
                                                  "SM MHz", "throttled", "peak MiB", "lost"], rows,
                     right={1, 2, 3, 4, 5, 6, 7, 8})
    return out
