"""Awkward input gets a clear answer and loses nothing: texts that need
escaping, log locations that are missing, unwritable or directories, calls out
of order, scopes crossing threads and many threads at once."""

import os
import tempfile
import threading
import unittest

import _kovra_client as kovra
from kovra_test_support import CHANNELS, GPU_BACKEND_ERROR, check_line, is_subsequence, kovra_lines, read_lines, read_records, \
    run_child

AWKWARD_TEXTS = {
    "quotes and backslashes": 'say "hi" \\ C:\\dir\\ \\"',
    "control bytes": "".join(chr(c) for c in range(1, 32)) + "\x7f|tab\there\nnew line\x00after nul",
    "non-ascii": "Grüße, 日本語, emoji 🚀, combining e\u0301",
    "ten thousand characters": ("long-" * 2000)[:9999] + "é",
    "empty": "",
}


class TempCwd(unittest.TestCase):
    def setUp(self):
        self._old_cwd = os.getcwd()
        self._tmp = tempfile.TemporaryDirectory()
        self.cwd = self._tmp.name
        os.chdir(self.cwd)

    def tearDown(self):
        kovra.shutdown()
        os.chdir(self._old_cwd)
        self._tmp.cleanup()

    def all_lines(self, base):
        lines = []
        for channel in CHANNELS:
            lines += [check_line(self, line) for line in read_lines(f"{base}.{channel}.0.log")]
        return lines


class AwkwardTextTest(TempCwd):
    def test_texts_are_escaped_and_come_back_unchanged(self):
        for what, text in AWKWARD_TEXTS.items():
            with self.subTest(what):
                base = f"run-{len(os.listdir('.'))}"
                self.assertTrue(kovra.init(text, log_path=base))
                with kovra.Scope(text, text):
                    with kovra.Scope("inner", text):
                        pass
                kovra.system_start(text)
                kovra.system_stop(text)
                kovra.shutdown()
                records = self.all_lines(base)  # every line byte-exact and valid JSON
                self.assertEqual(len(records), 3 * 2 + 4 + 2 + 1)  # and the session summary
                expected_app = text or "kovra"
                for record in records:
                    self.assertEqual(record["app"], expected_app)
                    if record["type"] in ("system_start", "system_stop"):
                        self.assertEqual(record["name"], text)
                    if record["type"].startswith("scope_"):
                        self.assertEqual(record["tag"], text)
                        outer = record["name"] == text and record["user_scope"] == text
                        self.assertTrue(outer or record["user_scope"] == text + "|inner", record["user_scope"])

    def test_log_paths_with_quotes_and_non_ascii(self):
        base = os.path.join('dir "quoted" \\ Grüße', "run ✓")
        self.assertTrue(kovra.init("app", log_path=base))
        kovra.shutdown()
        init = self.all_lines(base)[0]
        self.assertEqual(init["log_path"], base)


class LogLocationTest(TempCwd):
    def test_missing_directories_are_created(self):
        base = os.path.join("deep", "er", "still deeper", "run")
        self.assertTrue(kovra.init("app", log_path=base))
        kovra.shutdown()
        self.assertEqual(sorted(os.listdir(os.path.dirname(base))),
                         ["run.device.0.log", "run.scope.0.log", "run.system.0.log"])

    def test_a_log_path_naming_an_existing_directory(self):
        os.mkdir("existing")
        # The files sit beside the directory, or inside it with names that
        # begin with a dot when the path ends in a separator.
        for base, expected in [("existing", "existing.scope.0.log"), ("existing/", "existing/.scope.0.log")]:
            with self.subTest(base=base):
                self.assertTrue(kovra.init("app", log_path=base))
                kovra.shutdown()
                self.assertTrue(os.path.isfile(expected))
                for channel, middle in (("device", []), ("scope", []), ("system", ["session_summary"])):
                    self.assertEqual([r["type"] for _, r in read_records(base, channel)],
                                     ["init", *middle, "shutdown"])

    def test_unwritable_location_drops_lines_with_console_lines_and_recovers(self):
        # A path below a regular file can be created by nobody, root included.
        result = run_child("""
            import os
            import _kovra_client as kovra
            import kovra_sim as sim
            sim.set_nvml_present(False)  # as without telemetry
            open("blocker", "w").close()
            assert kovra.init("app", log_path="blocker/sub/run", enable_debug_output=True) is True
            with kovra.Scope("lost"):
                pass
            os.remove("blocker")
            with kovra.Scope("kept"):
                pass
            kovra.shutdown()
            """, self.cwd)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        err = kovra_lines(result.stderr)

        def failed(channel):
            return [f"[KOVRA-ERROR] Failed to open log file: blocker/sub/run.{channel}.0.log",
                    f"[KOVRA-ERROR] [KOVRA-DEBUG] Write failed: Stream bad for '{channel}' (Check Permissions/Path)"]

        expected = [failed(c)[0] for c in CHANNELS]           # the channels open their files
        expected += failed("device") + failed("scope") + failed("system")  # the init record
        # Scope "lost" begins and ends: each write tries the file again, but
        # the failure, still the same one, is not reported again.
        expected += [failed("scope")[0]] * 2
        lines = [line for line in err if "log file" in line or "Write failed" in line]
        # The collector may also have tried to report the losses while the
        # location was blocked: those attempts fail on the device channel.
        self.assertTrue(is_subsequence(expected, lines), lines)
        self.assertEqual(set(lines) - set(expected), set(), lines)
        self.assertIn(GPU_BACKEND_ERROR, err)

        base = os.path.join("blocker", "sub", "run")
        self.assertEqual([(r["type"], r.get("name")) for _, r in read_records(base, "scope")],
                         [("scope_begin", "kept"), ("scope_end", "kept"), ("shutdown", None)])
        device = [r for _, r in read_records(base, "device")]
        self.assertEqual([(r["type"], r.get("source"), r.get("count")) for r in device],
                         [("records_lost", "write", 5), ("shutdown", None, None)],
                         "the three init lines and the two scope lines, once writing works again")
        system = [r for _, r in read_records(base, "system")]
        self.assertEqual([r["type"] for r in system], ["session_summary", "shutdown"])
        self.assertEqual(system[0]["lost"], {"write": 5})


class CallOrderTest(TempCwd):
    def test_calls_outside_a_session_write_and_print_nothing(self):
        result = run_child("""
            import _kovra_client as kovra
            import kovra_sim as sim
            sim.set_nvml_present(False)  # as without telemetry
            kovra.shutdown()
            with kovra.Scope("before", "init"):
                kovra.system_start("before")
                kovra.system_stop("before")
            kovra.init("app", log_path="run", enable_debug_output=True)
            kovra.shutdown()
            # The debug switch stays on; nothing below may print or write.
            kovra.shutdown()
            with kovra.Scope("after", "shutdown"):
                kovra.system_start()
                kovra.system_stop()
            """, self.cwd)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        out = kovra_lines(result.stdout)
        self.assertEqual(out[0], "[KOVRA] Initializing...")
        self.assertEqual(out[-1], "[KOVRA] Shutdown complete!")
        self.assertEqual(out.count("[KOVRA] Shutdown complete!"), 1)
        self.assertEqual(kovra_lines(result.stderr), [GPU_BACKEND_ERROR])
        self.assertEqual(sorted(os.listdir(".")), ["run.device.0.log", "run.scope.0.log", "run.system.0.log"])
        for channel, middle in (("device", []), ("scope", []), ("system", ["session_summary"])):
            self.assertEqual([r["type"] for _, r in read_records("run", channel)], ["init", *middle, "shutdown"])

    def test_bad_init_arguments_start_nothing_and_print_nothing(self):
        result = run_child("""
            import _kovra_client as kovra
            for kwargs in [dict(log_path="run", enable_debug_output=True),
                           dict(app_name="a", log_path="run", enable_debug_output=True,
                                system_sample_rate_ms=2 ** 31),
                           dict(app_name="a", log_path="run", enable_debug_output=True, max_log_files="3"),
                           dict(app_name="a", log_path="run", enable_debug_output=True, max_log_files=-1)]:
                try:
                    kovra.init(**kwargs)
                except (TypeError, ValueError) as e:
                    print(type(e).__name__)
            with kovra.Scope("no-session"):
                pass
            """, self.cwd)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout, b"TypeError\nTypeError\nTypeError\nValueError\n")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(os.listdir("."), [])


class ThreadTest(TempCwd):
    def test_a_scope_closed_on_another_thread_pops_that_threads_stack(self):
        kovra.init("app", log_path="run")
        crossing = kovra.Scope("crossing")
        opener = threading.Thread(target=crossing.__enter__)
        opener.start()
        opener.join()
        with kovra.Scope("outer"):
            crossing.__exit__(None, None, None)  # pops "outer" from this thread's stack
        kovra.shutdown()
        scopes = [(r["type"], r["user_scope"], r["scope_depth"]) for _, r in read_records("run", "scope")
                  if r["type"].startswith("scope_")]
        self.assertEqual(scopes, [("scope_begin", "crossing", 0), ("scope_begin", "outer", 0),
                                  ("scope_end", "crossing", 0), ("scope_end", "outer", 0)])

    def test_eight_threads_open_and_close_scopes_while_records_are_written(self):
        kovra.init("app", log_path="run", sampling_auto_start=True)
        rounds = 150
        stop = threading.Event()
        barrier = threading.Barrier(9)

        def scopes(n):
            barrier.wait()
            shared = kovra.Scope(f"shared{n}")
            for i in range(rounds):
                with kovra.Scope(f"t{n}", "x" * (i % 7) + '"\\\n'):
                    with shared:
                        pass

        def periods():
            barrier.wait()
            while not stop.is_set():
                kovra.system_start("period")
                kovra.system_stop("period")

        workers = [threading.Thread(target=scopes, args=(n,)) for n in range(8)]
        marker = threading.Thread(target=periods)
        for t in workers + [marker]:
            t.start()
        for t in workers:
            t.join()
        stop.set()
        marker.join()
        kovra.shutdown()

        records = self.all_lines("run")
        scope_records = [r for r in records if r["type"].startswith("scope_")]
        self.assertEqual(len(scope_records), 8 * rounds * 4)
        for n in range(8):
            paths = {(r["type"], r["user_scope"], r["scope_depth"]) for r in scope_records
                     if r["user_scope"].startswith(f"t{n}")}
            self.assertEqual(paths, {("scope_begin", f"t{n}", 0), ("scope_end", f"t{n}", 0),
                                     ("scope_begin", f"t{n}|shared{n}", 1), ("scope_end", f"t{n}|shared{n}", 1)})
        self.assertGreater(sum(r["type"] == "system_start" for r in records), 1)


if __name__ == "__main__":
    unittest.main()
