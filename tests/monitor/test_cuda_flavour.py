"""The `cuda` flavour on a machine without a CUDA driver: the module imports,
CUPTI refuses the subscription and says so with debug output on, and the
session's own records are still written. Without the driver's management
library there is no GPU telemetry: the console says so and every device list
is empty."""

import os
import tempfile
import unittest

from kovra_test_support import read_records, run_child

SUBSCRIBE_FAILURE = (b"[KOVRA Monitor] [KOVRA Monitor] ERROR: Failed to subscribe to CUPTI\n"
                     b"[KOVRA Monitor] This may indicate:\n"
                     b"  - CUPTI library not found or incompatible\n"
                     b"  - Insufficient permissions\n"
                     b"  - CUDA driver issues\n")


@unittest.skipUnless(os.environ.get("KOVRA_GPU_FLAVOUR") == "cuda", "cuda flavour only")
class CudaFlavourTest(unittest.TestCase):
    def test_session_without_driver(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            result = run_child(f"""
                import _kovra_client as kovra
                assert kovra.init("smoke", log_path={base!r}, enable_debug_output=True)
                with kovra.Scope("outer", "t"):
                    pass
                kovra.shutdown()
            """, cwd=tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(SUBSCRIBE_FAILURE, result.stderr)
            self.assertNotIn(b"Backend started", result.stdout)
            self.assertIn(b"[KOVRA] Shutdown complete!\n", result.stdout)
            self.assertIn(b"[KOVRA-ERROR] Failed to initialize GPU backend: NVIDIA telemetry not available "
                          b"(KOVRA_ENABLE_NVIDIA=OFF or NVML not found).\n", result.stderr)
            for channel in ("device", "scope", "system"):
                for _, record in read_records(base, channel):
                    if "devices" in record:
                        self.assertEqual(record["devices"], [], record)
            device = [r["type"] for _, r in read_records(base, "device")]
            scope = [(r["type"], r.get("name")) for _, r in read_records(base, "scope")]
            system = [r["type"] for _, r in read_records(base, "system")]
            self.assertEqual(device, ["init", "records_lost", "shutdown"])
            # The loss line says why tracing did not start: CUPTI's result.
            (lost,) = [r for _, r in read_records(base, "device") if r["type"] == "records_lost"]
            self.assertEqual((lost["source"], lost["count"]), ("subscribe", 0))
            self.assertNotEqual(lost["reason"], "", lost)
            self.assertEqual(scope, [("init", None), ("scope_begin", "outer"), ("scope_end", "outer"),
                                     ("shutdown", None)])
            self.assertEqual(system, ["init", "session_summary", "shutdown"])


if __name__ == "__main__":
    unittest.main()
