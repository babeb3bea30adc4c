"""scripts/check_includes.py: the libraries of src/ include one another in one
direction. The checkout itself passes; a header included from a library above
the includer, or from a library nobody declared, fails and is named."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_includes.py")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, timeout=60)


class IncludeDirection(unittest.TestCase):
    def test_the_checkout_passes(self):
        result = run(ROOT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_an_include_upwards_fails(self):
        cases = [
            # (file, its text, expected complaint or None)
            ("logging/a.cpp", '#include "runtime/runtime.h"\n', "logging may not use runtime"),
            ("profiling/b.h", '  #  include "monitor/event_ring.h"\n', "profiling may not use monitor"),
            ("collectors/c.cpp", '#include "profiling/profiler.h"\n', "collectors may not use profiling"),
            ("monitor/d.cpp", '#include "runtime/user_scope.h"\n', "monitor may not use runtime"),
            # The monitor once read the runtime from here; no file is excused any more.
            ("monitor/monitor.cpp", '#include "runtime/runtime.h"\n', "monitor may not use runtime"),
            ("runtime/e.cpp", '#include "monitor/monitor.h"\n#include "logging/logger.h"\n', None),
            ("platform/f.cpp", '#include <vector>\n#include "platform/clock.h"\n', None),
            ("newlib/g.cpp", "\n", "a library src/README.md and this script do not know"),
        ]
        for path, text, complaint in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as tmp:
                full = os.path.join(tmp, "src", path)
                os.makedirs(os.path.dirname(full))
                with open(full, "w") as f:
                    f.write(text)
                result = run(tmp)
                if complaint is None:
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(complaint, result.stderr)


if __name__ == "__main__":
    unittest.main()
