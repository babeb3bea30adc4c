"""What profiling writes is fixed: the console lines and the "profile_sample"
lines of a fixed session (fixtures/profiling_program.py) are byte for byte
those recorded in fixtures/ when samples were still collected on the thread
that closed the scope. Only the members that differ between any two runs (pid,
session id, times, correlation ids as numbers) are blanked."""

import os
import sys
import tempfile
import unittest

from kovra_test_support import run_child

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
sys.path.insert(0, FIXTURES)

import profiling_program  # noqa: E402


class ProfilingFixtureTest(unittest.TestCase):
    def test_console_and_sample_lines_match_the_recording(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "run")
            code = f"import sys\nsys.path.insert(0, {FIXTURES!r})\nimport profiling_program\nprofiling_program.run({base!r})\n"
            result = run_child(code, cwd=tmp, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            with open(os.path.join(FIXTURES, "profiling_program.stdout"), "rb") as f:
                expected_out = f.read()
            with open(os.path.join(FIXTURES, "profiling_program.samples"), encoding="utf-8") as f:
                expected_samples = f.readlines()
            self.assertTrue(expected_out and expected_samples)
            # Compared line by line first, so that a failure names the line.
            self.assertEqual(result.stdout.decode().splitlines(), expected_out.decode().splitlines())
            self.assertEqual(result.stdout, expected_out)
            self.assertEqual(profiling_program.normalised_samples(base), expected_samples)


if __name__ == "__main__":
    unittest.main()
