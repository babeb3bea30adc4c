"""A program that ends after init without shutdown neither aborts nor hangs:
the session's files are closed with what was written, and no shutdown record
appears."""

import os
import signal
import tempfile
import unittest

from kovra_test_support import CHANNELS, kovra_lines, read_records, run_child

ENDINGS = {
    "falls off the end": ("", 0),
    "sys.exit from a scope": ("with kovra.Scope('exiting'):\n    sys.exit(3)", 3),
    "uncaught exception": ("raise RuntimeError('boom')", 1),
}


class ExitWithoutShutdownTest(unittest.TestCase):
    def test_endings(self):
        for what, (ending, code) in ENDINGS.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as cwd:
                result = run_child(f"""
import sys, threading
import _kovra_client as kovra
kovra.init("app", log_path="run", enable_debug_output=True, sampling_auto_start=True)
left_open = kovra.Scope("left-open")
left_open.__enter__()
ready = threading.Event()
def worker():
    with kovra.Scope("daemon"):
        ready.set()
        threading.Event().wait()  # still inside its scope when the process ends
threading.Thread(target=worker, daemon=True).start()
ready.wait()
{ending}
""", cwd, timeout=60)
                self.assertEqual(result.returncode, code, result.stderr.decode())
                self.assertNotEqual(result.returncode, -signal.SIGABRT)
                self.assertNotIn("[KOVRA] Shutdown complete!", kovra_lines(result.stdout))
                base = os.path.join(cwd, "run")
                scope_types = [(r["type"], r.get("name")) for _, r in read_records(base, "scope")]
                self.assertEqual(scope_types[:3], [("init", None), ("scope_begin", "left-open"),
                                                   ("scope_begin", "daemon")])
                for channel in CHANNELS:
                    self.assertNotIn("shutdown", [r["type"] for _, r in read_records(base, channel)])


if __name__ == "__main__":
    unittest.main()
