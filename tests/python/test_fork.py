"""A process forked during a session (a data loader, say): the child starts
with no session, writes none of the parent's buffered lines and nothing under
the parent's session id, and may start a session of its own; the parent's
files are complete and free of duplicates."""

import collections
import glob
import os
import tempfile
import unittest

from kovra_test_support import CHANNELS, check_line, parse_line, read_lines, run_child

PROGRAM = """
import os, sys
import _kovra_client as kovra, kovra_sim as sim

sim.reset(seed=1)
assert kovra.init("parent", log_path="run", enable_profiling=False)
with kovra.Scope("before-fork"):
    sim.launch_kernel("k1")
    pid = os.fork()
    if pid == 0:
        # The child: what it does without a session is not recorded, and
        # ending the (parent's) scope or shutting down writes nothing.
        with kovra.Scope("child-without-session"):
            pass
        kovra.shutdown()
        assert kovra.init("child", log_path="child_run", enable_profiling=False)
        with kovra.Scope("child-scope"):
            pass
        kovra.shutdown()
        print("child", os.getpid(), flush=True)
        sys.exit(0)  # exit handlers run, as at any normal exit
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
with kovra.Scope("after-fork"):
    sim.launch_kernel("k2")
kovra.shutdown()
"""


class ForkTest(unittest.TestCase):
    def test_a_child_forked_in_a_session_leaves_the_parents_files_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = run_child(PROGRAM, cwd=tmp)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            child_pid = int(result.stdout.split()[-1])
            parent = {c: read_lines(os.path.join(tmp, f"run.{c}.0.log")) for c in CHANNELS}
            child = {c: read_lines(os.path.join(tmp, f"child_run.{c}.0.log")) for c in CHANNELS}
            self.assertEqual(sorted(os.path.basename(p) for p in glob.glob(os.path.join(tmp, "*.log"))),
                             sorted([f"run.{c}.0.log" for c in CHANNELS] + [f"child_run.{c}.0.log" for c in CHANNELS]))

        records = {c: [check_line(self, line) for line in lines] for c, lines in parent.items()}
        parent_ids = {r["session_id"] for lines in records.values() for r in lines}
        self.assertEqual(len(parent_ids), 1, "every line of the parent's files is of its one session")
        self.assertNotIn(child_pid, {r["pid"] for lines in records.values() for r in lines})
        for channel, lines in parent.items():
            duplicates = [line for line, n in collections.Counter(lines).items() if n > 1]
            self.assertEqual(duplicates, [], channel)
            types = [r["type"] for r in records[channel]]
            self.assertEqual((types[0], types[-1], types.count("shutdown")), ("init", "shutdown", 1), channel)
        self.assertEqual([(r["type"], r["name"]) for r in records["scope"] if r["type"].startswith("scope_")],
                         [("scope_begin", "before-fork"), ("scope_end", "before-fork"),
                          ("scope_begin", "after-fork"), ("scope_end", "after-fork")])
        self.assertEqual(sorted(r["name"] for r in records["device"] if r["type"] == "kernel_event"), ["k1", "k2"])

        child_records = [parse_line(line) for lines in child.values() for line in lines]
        self.assertEqual({r["pid"] for r in child_records}, {child_pid})
        self.assertTrue(parent_ids.isdisjoint({r["session_id"] for r in child_records}))
        self.assertEqual([(r["type"], r["name"]) for r in child_records if r["type"].startswith("scope_")],
                         [("scope_begin", "child-scope"), ("scope_end", "child-scope")])


if __name__ == "__main__":
    unittest.main()
