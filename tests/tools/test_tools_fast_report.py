"""The report's fast reading of device files (`kovra.fastread`) gives what
reading every line in full gives, on generated recordings: repeats of one
kernel from one place, kernels without details, several sessions, and lines
that look like repeats but are not (a leading zero, a blank, a member more,
a time out of range, a duplicate key, bytes that are not UTF-8, a lone CR,
a truncated last line). Scope lines that repeat but for their time and tag
are read as `read_file` reads them, near misses included. Also the progress
line on standard error.
"""

import io
import json
import os
import random
import tempfile
import unittest
from unittest import mock

from kovra import fastread, merge, model, ranks
from kovra.logfiles import LogSet, Problems, read_file
from kovra.progress import Progress

T0 = 1_765_800_000_000_000_000
SIDS = ("5a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "6b1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")


def head(kind, sid, pid=77):
    return f'{{"type":"{kind}","pid":{pid},"app":"fast","session_id":"{sid}"'


def init_line(sid, ts):
    return (f'{head("init", sid)},"log_path":"x","ts_ns":{ts},"system_rate_ms":0,'
            f'"host":{{"cpu_pct":1.0,"ram_used_mib":1,"ram_total_mib":2}},"devices":[],"cuda_static_devices":[]}}\n')


def shutdown_line(sid, ts):
    return f'{head("shutdown", sid)},"ts_ns":{ts}}}\n'


def kernel_line(sid, name, stream, start, end, corr, scope="", stack="", details=True, grid="(128,1,1)",
                api=(0, 0), regs=40):
    path, depth = (scope + "|" + name, len(scope.split("|"))) if scope else ("global|" + name, 0)
    if details:
        cfg = (f'"grid":"{grid}","block":"(256,1,1)","dyn_shared_bytes":0,"num_regs":{regs},'
               f'"static_shared_bytes":8192,"local_bytes":0,"const_bytes":0,"occupancy":0.625,'
               f'"reg_occupancy":0.625,"smem_occupancy":1,"warp_occupancy":1,"block_occupancy":1,'
               f'"limiting_resource":"registers","max_active_blocks":5')
    else:
        cfg = ('"grid":"","block":"","dyn_shared_bytes":0,"num_regs":0,"static_shared_bytes":0,"local_bytes":0,'
               '"const_bytes":0,"occupancy":0,"reg_occupancy":0,"smem_occupancy":0,"warp_occupancy":0,'
               '"block_occupancy":0,"limiting_resource":"","max_active_blocks":0')
    return (f'{head("kernel_event", sid)},"name":{json.dumps(name, ensure_ascii=False)},"platform":"cuda",'
            f'"has_details":{"true" if details else "false"},"device_id":"0","stream_id":"{stream}",'
            f'"stack_trace":{json.dumps(stack)},"user_scope":{json.dumps(path, ensure_ascii=False)},'
            f'"scope_depth":{depth},"start_ns":{start},"end_ns":{end},"api_start_ns":{api[0]},'
            f'"api_exit_ns":{api[1]},{cfg},"corr_id":{corr},"local_mem_total":0,"cache_config_requested":0,'
            f'"cache_config_executed":0,"shared_mem_executed":8192}}\n')


def memcpy_line(sid, start, end, corr, nbytes):
    return (f'{head("memcpy_event", sid)},"name":"memcpy","platform":"cuda","device_id":"0","stream_id":"7",'
            f'"stack_trace":"","user_scope":"global|cudaMemcpy","scope_depth":0,"start_ns":{start},"end_ns":{end},'
            f'"api_start_ns":{start - 10},"api_exit_ns":{end + 10},"corr_id":{corr},"bytes":{nbytes},'
            f'"copy_kind":"HtoD","src_kind":"Pinned","dst_kind":"Device"}}\n')


# Changes of one kernel line that the recorder never makes; each must be
# read exactly as reading the line in full reads it.
def near_misses(line: str) -> list[bytes]:
    b = line.encode()
    start = b.index(b'"start_ns":') + len(b'"start_ns":')
    end_at = b.index(b'"end_ns":') + len(b'"end_ns":')
    grid = b.index(b'"grid":')
    block = b.index(b'"block":')
    return [
        b[:end_at] + b"0" + b[end_at:],                                     # leading zero: not JSON
        b[:start] + b" " + b[start:],                                       # a blank: valid JSON
        b[:grid] + b'"start_ns":5,' + b[grid:],                             # the start again, after the times
        b[:block] + b'"end_ns":5,' + b[block:],                             # the end again, in the configuration
        b.replace(b'"type":"kernel_event",', b'"type":"kernel_event","start_ns":9,', 1),  # and before them
        b[:start] + b"9300000000000000000" + b[start + 19:],                # past 2**63: malformed
        b[:start] + b"9100000000000000000" + b[start + 19:],                # past 9e18, inside 2**63
        b[:end_at] + b"-" + b[end_at:],                                     # negative: malformed
        b[:-2] + b',"graph_id":3}\n',                                       # a member more at the end
        b[:-2] + b',"end_ns":5}\n',                                         # the end again, at the end
        b[:-1] + b"\r\n",                                                   # CR LF
        b[:grid] + b"\r" + b[grid:],                                        # a lone CR: two lines
        b.replace(b'"corr_id":', b'"corr_id":1.5,"x":', 1),                 # a float among the tail
        b.replace(b'"corr_id":', b'"corr_id":0', 1),                        # a leading zero in the tail
        b.replace(b'"shared_mem_executed":8192', b'"shared_mem_executed":8l92', 1),  # the tail's length, damaged
        b.replace(b'"grid":"(', b'"grid":"[', 1),                           # another configuration, same length
        b.replace(b'"platform":"cuda"', b'"platform":"cuda","type":"memcpy_event"', 1),  # another type
        b.replace(b'"name":"', b'"name":"\xff', 1),                         # not UTF-8
        b.replace(b'"name":"', b'"name":"\\ud800', 1),                      # a lone surrogate
        b.replace(b'"has_details":true', b'"has_details":1', 1),            # details that are not true
        b"\n",                                                              # blank line
        b"{not json\n",
    ]


def reference_aggregate(logs, problems, jobs=None, progress=None):
    """Every line through `read_file`, as the other readers read them."""
    agg = model.Aggregator(problems)
    for channel, rec in logs.records(problems):
        agg.add(channel, rec)
    agg.finish()
    return agg


class FastReportMatchesFullReading(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self._tmp.name, "run")

    def tearDown(self):
        self._tmp.cleanup()

    def write_recording(self, seed, damaged, files=1):
        """Two sessions of kernels from a few places, a copy now and then;
        returns per session and kernel name the launches and summed
        durations (negative ones count as 0)."""
        rng = random.Random(seed)
        expected = {}
        lines = {"device": [], "scope": [], "system": []}
        t = T0
        corr = 0
        for sid in SIDS:
            for ch in lines:
                lines[ch].append(init_line(sid, t).encode())
            for n in range(3000):
                corr += 1
                name = rng.choice(("gemm", "relu", "softmax<float, 10>", "void k\u00e9rnel<\"q\">"))
                start = t + rng.randint(1, 1000)
                if n % 997 == 5:
                    start = 0
                end = start + rng.randint(-50, 20_000)
                t = max(t, end)
                line = kernel_line(sid, name, rng.choice((7, 13)), start, end, corr,
                                   scope=rng.choice(("", "train", "train|step")),
                                   stack=rng.choice(("", "a.py:1 f|b.py:2 g")), details=rng.random() > 0.2,
                                   grid=rng.choice(("(128,1,1)", "(64,2,1)")), api=(max(0, start - 5), max(0, start - 1)))
                got = expected.setdefault((sid, name), [0, 0])
                got[0] += 1
                got[1] += max(0, end - start)
                lines["device"].append(line.encode())
                if damaged and rng.random() < 0.02:
                    lines["device"].append(rng.choice(near_misses(line)))
                if n % 50 == 0:
                    lines["device"].append(memcpy_line(sid, t + 1, t + 500, corr, 4096).encode())
            t += 1000
            for ch in lines:
                lines[ch].append(shutdown_line(sid, t).encode())
        per_file = -(-len(lines["device"]) // files)
        for i in range(files):
            with open(f"{self.base}.device.{i}.log", "wb") as f:
                f.writelines(lines["device"][i * per_file:(i + 1) * per_file])
        for ch in ("scope", "system"):
            with open(f"{self.base}.{ch}.0.log", "wb") as f:
                f.writelines(lines[ch])
        return expected

    def reports(self, jobs=1):
        logs = LogSet.find(self.base)
        fast_problems = Problems()
        fast = model.build(logs, fast_problems, top=0, jobs=jobs)
        full_problems = Problems()
        with mock.patch.object(model, "aggregate", reference_aggregate):
            full = model.build(logs, full_problems, top=0)
        return fast, full, fast_problems, full_problems

    def assert_same(self, jobs=1):
        fast, full, fast_problems, full_problems = self.reports(jobs)
        self.assertEqual(fast_problems.counts, full_problems.counts)
        self.assertEqual(fast_problems.skipped, full_problems.skipped)
        if jobs == 1:
            self.assertEqual(model.to_json(fast), model.to_json(full))
        else:
            # Workers report their examples in another order.
            fast.pop("skipped")
            full.pop("skipped")
            self.assertEqual(model.to_json(fast), model.to_json(full))
        return fast

    def test_clean_recording_figures(self):
        expected = self.write_recording(seed=1, damaged=False)
        data = self.assert_same()
        got = {(s["session_id"], k["name"]): [k["count"], k["total_ns"]] for s in data["sessions"]
               for k in s["kernels"]}
        self.assertEqual(got, expected)
        self.assertEqual(data["skipped"], {})
        for s in data["sessions"]:
            self.assertEqual(s["records"]["kernel_event"], sum(v[0] for (sid, _), v in expected.items()
                                                               if sid == s["session_id"]))

    def test_lines_that_look_like_repeats(self):
        for seed in (2, 3):
            with self.subTest(seed=seed):
                self.write_recording(seed=seed, damaged=True)
                data = self.assert_same()
                self.assertGreater(sum(v["count"] for v in data["skipped"].values()), 10)

    def test_every_near_miss_after_its_repeats(self):
        # Each change twice, right after two clean copies of its line: the
        # line it differs from is a known repeat by then, and so is the
        # changed line the second time.
        line = kernel_line(SIDS[0], "gemm", 7, T0 + 100, T0 + 900, 5, scope="train")
        with open(f"{self.base}.device.0.log", "wb") as f:
            f.write(init_line(SIDS[0], T0).encode())
            for variant in near_misses(line):
                f.write(line.encode() * 2 + variant * 2)
            f.write(line.encode()[:-40])  # cut short, no line end
        self.assert_same()

    def test_merge_writes_what_full_reading_writes(self):
        # `kovra merge` writes repeats from the event of their first line;
        # read in full, every line writes its own.
        def full_reading(path, problems, handle, repeat):
            for rec in read_file(path, problems):
                handle(rec)

        def merged(reader, jobs=1):
            problems = Problems()
            out = io.StringIO()
            with mock.patch.object(merge, "read_device_records", reader):
                merge.write(ranks.load([self.base], Problems()), out, problems, jobs=jobs)
            return out.getvalue(), problems.as_dict()

        line = kernel_line(SIDS[0], "gemm", 7, T0 + 100, T0 + 900, 5, scope="train")
        for case in ("near misses", "recording"):
            with self.subTest(case):
                if case == "near misses":
                    with open(f"{self.base}.device.0.log", "wb") as f:
                        f.write(init_line(SIDS[0], T0).encode())
                        for variant in near_misses(line):
                            f.write(line.encode() * 2 + variant * 2)
                        f.write(line.encode()[:-40])
                else:
                    self.write_recording(seed=6, damaged=True)
                fast, full = merged(fastread.read_device_records), merged(full_reading)
                self.assertEqual(fast, full)
                # Read in a worker process, names that are not UTF-8 included.
                self.assertEqual(merged(fastread.read_device_records, jobs=2), full)
                self.assertGreater(fast[0].count('"cat":"kernel"'), 10)

    def test_parallel_reading_and_a_small_shape_cache(self):
        self.write_recording(seed=4, damaged=True, files=3)
        with mock.patch.object(fastread, "MAX_SHAPES", 3), mock.patch.object(fastread, "FLUSH_LINES", 16):
            self.assert_same(jobs=1)
        self.assert_same(jobs=2)


def scope_line(sid, kind, name, ts, path, depth, tag="", pid=77):
    return (f'{head(kind, sid, pid)},"name":{json.dumps(name)},"tag":{json.dumps(tag, ensure_ascii=False)},'
            f'"ts_ns":{ts},"user_scope":{json.dumps(path)},"scope_depth":{depth},'
            f'"host":{{"cpu_pct":10.0,"ram_used_mib":1000,"ram_total_mib":16000}},"devices":[]}}\n')


# Changes of one scope line that the recorder never makes (or makes only
# with a tag no step scope has); each must be read as in full.
def scope_near_misses(line: str) -> list[bytes]:
    b = line.encode()
    ts = b.index(b'"ts_ns":') + len(b'"ts_ns":')
    tag = b.index(b'"tag":"') + len(b'"tag":"')
    path = b.index(b'"user_scope":')
    host = b.index(b'"host":{') + len(b'"host":{')
    return [
        b[:ts] + b"0" + b[ts:],                                           # leading zero: not JSON
        b[:ts] + b" " + b[ts:],                                           # a blank: valid JSON
        b[:ts] + b"9300000000000000000" + b[ts + 19:],                    # past 2**63: malformed
        b[:ts] + b"9100000000000000000" + b[ts + 19:],                    # past 9e18, inside 2**63
        b[:ts] + b"-" + b[ts:],                                           # negative: malformed
        b[:ts] + b"1.5" + b[ts + 19:],                                    # not an integer
        b[:path] + b'"ts_ns":5,' + b[path:],                              # the time again, after it
        b[:-2] + b',"ts_ns":5}\n',                                        # and at the end
        b.replace(b'"type":"scope_begin",', b'"type":"scope_begin","ts_ns":9,', 1),  # and before it
        b[:host] + b'"ts_ns":5,' + b[host:],                              # a time in a nested object
        b[:tag] + b'q\\"x' + b[tag:],                                      # an escaped quote in the tag
        b[:tag] + b"\\u00e9" + b[tag:],                                   # an escape in the tag
        b[:tag] + "\u00e9".encode() + b[tag:],                             # UTF-8 in the tag
        b[:tag] + b"\xff" + b[tag:],                                       # not UTF-8 in the tag
        b[:tag] + b"\t" + b[tag:],                                         # a control character in the tag
        b.replace(b'"tag":"', b'"tag":5,"x":"', 1),                         # a tag that is no text
        b.replace(b'"tag":"', b'"x":"', 1).replace(b'"user_scope":', b'"tag":"late","user_scope":', 1),
        b[:path] + b'"tag":"again",' + b[path:],                          # the tag twice
        b[:host] + b'"tag":"inner",' + b[host:],                          # a tag in a nested object
        b[:-2] + b',"x":1}\n',                                            # a member more at the end
        b[:-1] + b"\r\n",                                                 # CR LF
        b[:path] + b"\r" + b[path:],                                       # a lone CR: two lines
        b.replace(b'"app":"fast"', b'"app":"fast","type":"kernel_event"', 1),  # another type
        b.replace(b'"name":"', b'"name":"\xff', 1),                        # not UTF-8 in the name
        b.replace(b'"name":"', b'"name":"\\ud800', 1),                    # a lone surrogate
        b.replace(b'"scope_begin"', b'"scope_middle"', 1),                  # an unknown type
        b"\n",                                                             # blank line
        b"{not json\n",
    ]


class ScopeLinesMatchFullReading(unittest.TestCase):
    """`fastread.read_records` against `read_file`: the same records, in
    the same order, member for member, and the same problems."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self._tmp.name, "run.scope.0.log")

    def tearDown(self):
        self._tmp.cleanup()

    def assert_same(self):
        fast_problems, full_problems = Problems(), Problems()
        fast = [json.dumps(r, ensure_ascii=False) for r in fastread.read_records(self.path, fast_problems)]
        full = [json.dumps(r, ensure_ascii=False) for r in read_file(self.path, full_problems)]
        self.assertEqual(fast, full)
        self.assertEqual(fast_problems.as_dict(), full_problems.as_dict())
        self.assertEqual(fast_problems.skipped, full_problems.skipped)
        return full

    def test_steps_of_two_sessions(self):
        rng = random.Random(5)
        escaped = 0  # lines whose tag is not plain ASCII: always parsed
        with open(self.path, "wb") as f:
            for sid in SIDS:
                t = T0
                f.write(init_line(sid, t).encode())
                for step in range(300):
                    tag = rng.choice((f"step={step}", "", "epoch 1 \u00e9", 'q"x'))
                    escaped += 2 * (tag in ("epoch 1 \u00e9", 'q"x'))
                    f.write(scope_line(sid, "scope_begin", "step", t, "train|step", 1, tag).encode())
                    for phase in ("forward", "backward"):
                        f.write(scope_line(sid, "scope_begin", phase, t + 1, "train|step|" + phase, 2).encode())
                        t += rng.randint(0, 10**6)
                        f.write(scope_line(sid, "scope_end", phase, t, "train|step|" + phase, 2).encode())
                    f.write(scope_line(sid, "scope_end", "step", t + 2, "train|step", 1, tag).encode())
                f.write(shutdown_line(sid, t + 3).encode())
        with mock.patch.object(fastread, "parse_line", wraps=fastread.parse_line) as parsed:
            records = self.assert_same()
        self.assertEqual(len(records), 2 * (2 + 300 * 6))
        # The first line of each shape is parsed (per session: init,
        # shutdown, four of the phases, four of the steps), and those with
        # other tags; the other repeats are not.
        self.assertLessEqual(parsed.call_count, escaped + 2 * 10)

    def test_every_near_miss_after_its_repeats(self):
        line = scope_line(SIDS[0], "scope_begin", "step", T0 + 100, "train|step", 1, "step=1")
        other = scope_line(SIDS[0], "scope_begin", "step", T0 + 200, "train|step", 1, "step=2").encode()
        for cache in (fastread.MAX_SHAPES, 1):
            with self.subTest(cache=cache), mock.patch.object(fastread, "MAX_SHAPES", cache):
                with open(self.path, "wb") as f:
                    for variant in scope_near_misses(line):
                        f.write(line.encode() + other + variant * 2 + other)
                    # A member written twice with the same value, then the
                    # same line with the first of them changed: the second
                    # one holds.
                    b = line.encode()
                    twice = b[:-2] + f',"ts_ns":{T0 + 100}}}\n'.encode()
                    f.write(twice + twice.replace(str(T0 + 100).encode(), str(T0 + 300).encode(), 1))
                    path = b.index(b'"user_scope":')
                    twice = b[:path] + b'"tag":"step=1",' + b[path:]
                    f.write(twice + twice.replace(b"step=1", b"step=7", 1))
                    f.write(line.encode()[:-40])  # cut short, no line end
                self.assert_same()

    def test_the_report_over_scopes(self):
        base = os.path.join(self._tmp.name, "run")
        line = scope_line(SIDS[0], "scope_begin", "step", T0 + 100, "train|step", 1, "step=1")
        with open(f"{base}.device.0.log", "wb") as f:
            f.write(init_line(SIDS[0], T0).encode())
        with open(self.path, "wb") as f:
            f.write(init_line(SIDS[0], T0).encode())
            for i, variant in enumerate(scope_near_misses(line)):
                f.write(scope_line(SIDS[0], "scope_begin", "step", T0 + 10 * i, "train|step", 1, f"s{i}").encode())
                f.write(variant)
                f.write(scope_line(SIDS[0], "scope_end", "step", T0 + 10 * i + 5, "train|step", 1, f"s{i}").encode())
            f.write(shutdown_line(SIDS[0], T0 + 10**6).encode())
        logs = LogSet.find(base)
        fast_problems, full_problems = Problems(), Problems()
        fast = model.build(logs, fast_problems, top=0)
        with mock.patch.object(model, "aggregate", reference_aggregate):
            full = model.build(logs, full_problems, top=0)
        self.assertEqual(model.to_json(fast), model.to_json(full))
        self.assertGreater(full_problems.skipped, 5)


class ProgressLine(unittest.TestCase):
    class Clock:
        now = 0.0

        def __call__(self):
            return self.now

    def test_shown_after_a_second_and_wiped(self):
        clock = self.Clock()
        out = io.StringIO()
        p = Progress(100 << 20, out, clock, force=True)
        clock.now = 0.9
        p.add(10 << 20)
        self.assertEqual(out.getvalue(), "")
        clock.now = 1.1
        p.add(40 << 20)
        self.assertEqual(out.getvalue(), "\rkovra: reading 50 of 100 MiB (50%)")
        clock.now = 1.2
        p.add(1 << 20)  # too soon to write again
        self.assertEqual(out.getvalue().count("\r"), 1)
        clock.now = 1.5
        p.set(100 << 20)
        p.finish()
        self.assertTrue(out.getvalue().endswith("\rkovra: reading 100 of 100 MiB (100%)\r" + " " * 36 + "\r"))

    def test_silent_unless_a_terminal(self):
        clock = self.Clock()
        out = io.StringIO()  # isatty() is False
        p = Progress(1, out, clock)
        clock.now = 5.0
        p.add(1)
        p.finish()
        self.assertEqual(out.getvalue(), "")


if __name__ == "__main__":
    unittest.main()
