"""GPU telemetry of a session: energy, power, temperature and clocks per
scope path and per device, from the "devices" objects of the scope, system
and init records.

Every such object is the telemetry backend's latest snapshot, taken on its
own schedule (`telemetry_rate_ms`), so a scope's energy is the difference of
the devices' energy counters between the snapshots its begin and end
records carry. A scope whose begin and end carry the same snapshot (no
energy counter moved) ended within one sampling period: it is counted as
too short rather than given an energy of 0. Lost devices and devices
without an energy counter (energy_mj 0) give no energy.
"""

from __future__ import annotations

from .logfiles import as_int, is_number

# (energy_mj, power_mw, temp_c, clk_sm, throttled, lost) of one device.
_ENERGY, _POWER, _TEMP, _CLK, _THROTTLED, _LOST = range(6)


def snapshot(rec: dict) -> dict[int, tuple]:
    """The figures of a record's devices, by device id; empty without any."""
    out = {}
    devices = rec.get("devices")
    if not isinstance(devices, list):
        return out
    for d in devices:
        if not isinstance(d, dict):
            continue
        figures = [d.get(k) for k in ("energy_mj", "power_mw", "temp_c", "clk_sm")]
        if not all(type(v) is int and is_number(v) for v in figures):
            continue
        throttled = d.get("throttle_pwr") == 1 or d.get("throttle_therm") == 1
        out[as_int(d.get("id"), -1)] = (*figures, throttled, d.get("lost") == 1)
    return out


class Telemetry:
    """Per-session totals; `merge` adds those read from other files."""

    def __init__(self) -> None:
        self.open: dict[tuple, list[dict]] = {}  # (pid, depth, path) -> begin snapshots
        # path -> [calls, measured calls, short calls, energy mJ, measured ns,
        #          peak temp, lowest SM clock, device samples, throttled samples]
        self.paths: dict[str, list] = {}
        # device id -> [name, samples, power sum mW, peak mW, peak temp, lowest clock, highest clock,
        #               throttled, first energy, last energy, first ts, last ts, lost, peak used MiB]
        self.devices: dict[int, list] = {}

    def observe(self, rec: dict) -> None:
        """Folds the devices of any record that carries them into the per-device summary."""
        ts = rec.get("ts_ns")
        devices = rec.get("devices")
        if type(ts) is not int or not isinstance(devices, list):
            return
        for d in devices:
            if not isinstance(d, dict):
                continue
            dev = as_int(d.get("id"), -1)
            v = self.devices.get(dev)
            if v is None:
                v = self.devices[dev] = [str(d.get("name", "")), 0, 0, 0, None, None, None, 0, None, None, None,
                                         None, False, 0]
            if d.get("lost") == 1:
                v[12] = True
                continue
            power, temp, clk, energy = (d.get(k) for k in ("power_mw", "temp_c", "clk_sm", "energy_mj"))
            if not all(type(x) is int for x in (power, temp, clk, energy)):
                continue
            v[1] += 1
            v[2] += power
            v[3] = max(v[3], power)
            v[4] = temp if v[4] is None else max(v[4], temp)
            v[5] = clk if v[5] is None else min(v[5], clk)
            v[6] = clk if v[6] is None else max(v[6], clk)
            v[7] += d.get("throttle_pwr") == 1 or d.get("throttle_therm") == 1
            if energy > 0:
                if v[10] is None or ts < v[10]:
                    v[8], v[10] = energy, ts
                if v[11] is None or ts > v[11]:
                    v[9], v[11] = energy, ts
            used = d.get("used_mib")
            if type(used) is int:
                v[13] = max(v[13], used)

    def begin(self, rec: dict) -> None:
        key = (rec.get("pid"), rec.get("scope_depth"), rec.get("user_scope"))
        self.open.setdefault(key, []).append(snapshot(rec))

    def end(self, rec: dict, wall_ns: int) -> None:
        key = (rec.get("pid"), rec.get("scope_depth"), rec.get("user_scope"))
        stack = self.open.get(key)
        if not stack:
            return
        first = stack.pop()
        if not stack:
            del self.open[key]
        last = snapshot(rec)
        p = self.paths.get(str(rec["user_scope"]))
        if p is None:
            p = self.paths[str(rec["user_scope"])] = [0, 0, 0, 0, 0, None, None, 0, 0]
        p[0] += 1
        both = [(first[dev], last[dev]) for dev in first.keys() & last.keys()
                if not first[dev][_LOST] and not last[dev][_LOST]]
        if not both:
            return
        for figures in (first.values(), last.values()):
            for f in figures:
                if f[_LOST]:
                    continue
                p[5] = f[_TEMP] if p[5] is None else max(p[5], f[_TEMP])
                p[6] = f[_CLK] if p[6] is None else min(p[6], f[_CLK])
                p[7] += 1
                p[8] += f[_THROTTLED]
        counted = [(a, b) for a, b in both if a[_ENERGY] > 0 and b[_ENERGY] >= a[_ENERGY]]
        if counted and all(a[_ENERGY] == b[_ENERGY] for a, b in counted):
            p[2] += 1  # one snapshot at both ends: shorter than a sampling period
            return
        if counted:
            p[1] += 1
            p[3] += sum(b[_ENERGY] - a[_ENERGY] for a, b in counted)
            p[4] += max(0, wall_ns)

    def merge(self, o: "Telemetry") -> None:
        for key, stack in o.open.items():
            self.open.setdefault(key, []).extend(stack)
        for path, v in o.paths.items():
            mine = self.paths.get(path)
            if mine is None:
                self.paths[path] = list(v)
                continue
            for i in range(5):
                mine[i] += v[i]
            mine[5] = _pick(max, mine[5], v[5])
            mine[6] = _pick(min, mine[6], v[6])
            mine[7] += v[7]
            mine[8] += v[8]
        for dev, v in o.devices.items():
            mine = self.devices.get(dev)
            if mine is None:
                self.devices[dev] = list(v)
                continue
            mine[0] = mine[0] or v[0]
            mine[1] += v[1]
            mine[2] += v[2]
            mine[3] = max(mine[3], v[3])
            mine[4] = _pick(max, mine[4], v[4])
            mine[5] = _pick(min, mine[5], v[5])
            mine[6] = _pick(max, mine[6], v[6])
            mine[7] += v[7]
            if v[10] is not None and (mine[10] is None or v[10] < mine[10]):
                mine[8], mine[10] = v[8], v[10]
            if v[11] is not None and (mine[11] is None or v[11] > mine[11]):
                mine[9], mine[11] = v[9], v[11]
            mine[12] = mine[12] or v[12]
            mine[13] = max(mine[13], v[13])

    def tables(self) -> dict:
        """The "telemetry" member of a session's report: empty lists without telemetry."""
        scopes = []
        for path, (calls, measured, short, energy, ns, temp, clk, samples, throttled) in sorted(self.paths.items()):
            if not samples:
                continue
            scopes.append({
                "path": path, "calls": calls, "measured_calls": measured, "short_calls": short,
                "energy_j": energy / 1000 if measured else None,
                "mean_power_w": (energy / 1000) / (ns / 1e9) if measured and ns > 0 else None,
                "peak_temp_c": temp, "lowest_sm_clock_mhz": clk,
                "throttled_share": throttled / samples if samples else 0.0})
        devices = []
        for dev, v in sorted(self.devices.items()):
            (name, samples, power_sum, peak_mw, temp, low_clk, high_clk, throttled, e0, e1, t0, t1, lost,
             used) = v
            devices.append({
                "id": dev, "name": name, "samples": samples,
                "mean_power_w": power_sum / samples / 1000 if samples else None,
                "peak_power_w": peak_mw / 1000 if samples else None,
                "energy_j": (e1 - e0) / 1000 if e0 is not None and e1 is not None and e1 >= e0 else None,
                "peak_temp_c": temp, "lowest_sm_clock_mhz": low_clk, "highest_sm_clock_mhz": high_clk,
                "throttled_share": throttled / samples if samples else 0.0,
                "peak_used_mib": used, "lost": lost})
        return {"scopes": scopes, "devices": devices}


def _pick(fn, a, b):
    if a is None:
        return b
    if b is None:
        return a
    return fn(a, b)
