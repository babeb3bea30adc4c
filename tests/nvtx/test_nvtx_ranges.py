"""NVTX ranges of a Python program become scopes. The NVTX calls go through
ctypes into a small library with its own copy of NVTX (as a framework's
native code has). NVTX chooses its tool once per process, at its first call,
so the program runs in a fresh interpreter whose first NVTX call comes after
`init(capture_nvtx=True)`; ctypes lets go of the interpreter lock around the
calls, as native code of a framework would."""

import os
import tempfile
import unittest

from kovra_test_support import check_line, read_records, run_child

PROGRAM = r"""
import ctypes, os, subprocess, sys, threading
import _kovra_client as kovra
import kovra_sim as sim

lib = ctypes.CDLL(os.environ["KOVRA_NVTX_CALLER"])
lib.caller_push.argtypes = [ctypes.c_char_p]
lib.caller_push_wide.argtypes = [ctypes.c_wchar_p]
lib.caller_start.argtypes = [ctypes.c_char_p]
lib.caller_start.restype = ctypes.c_uint64
lib.caller_end.argtypes = [ctypes.c_uint64]
lib.caller_domain_push.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
lib.caller_domain_pop.argtypes = [ctypes.c_char_p]
libc = ctypes.CDLL(None)
libc.getenv.argtypes = [ctypes.c_char_p]
libc.getenv.restype = ctypes.c_char_p
base = sys.argv[1]


def injection():
    # The process's own environment, which os.environ only copies at start.
    value = libc.getenv(b"NVTX_INJECTION64_PATH")
    return value.decode() if value is not None else None


def check(condition, what):
    if not condition:
        print("FAILED:", what, flush=True)
        sys.exit(1)

sim.reset(seed=1)
check(injection() is None, "no tool chosen before init")
check(kovra.InitOptions().capture_nvtx is False, "capture is off unless asked for")
check(kovra.init("nvtx", log_path=base + "-1", enable_profiling=False, capture_nvtx=True), "init")
check(injection() == os.path.realpath(kovra.__file__) or injection() == kovra.__file__, "NVTX pointed at the module")
check(lib.caller_push(b"step") == 0, "the first NVTX call finds the recorder")
sim.launch_kernel("inside", duration_ns=1000)
lib.caller_domain_push(b"data", "lecture \u00fcnicode".encode(), 0)
lib.caller_push_wide("wide \u2713 \u65e5\u672c")
sim.launch_kernel("deep", duration_ns=1000)
lib.caller_pop()
lib.caller_domain_pop(b"data")
with kovra.Scope("py"):
    lib.caller_domain_push(b"data", b"registered", 1)
    sim.launch_kernel("mixed", duration_ns=1000)
    check(lib.caller_domain_pop(b"data") == 0, "domain pop")
span = lib.caller_start(b"span")
check(lib.caller_pop() == 0, "pop of step")
sim.launch_kernel("in span", duration_ns=1000)
lib.caller_end(span)
check(lib.caller_pop() < 0, "an unbalanced pop is refused quietly")
# Scopes and ranges interleave: each leaves only its own entry, so later
# kernels carry exactly what is still open.
with kovra.Scope("train step"):
    load = lib.caller_start(b"load")
sim.launch_kernel("after scope", duration_ns=1000)
lib.caller_end(load)
sim.launch_kernel("after load", duration_ns=1000)
lib.caller_push(b"pushed")
scope = kovra.Scope("inside push")
scope.__enter__()
check(lib.caller_pop() == 0, "the pop ends the push, not the scope above it")
sim.launch_kernel("scope left", duration_ns=1000)
scope.__exit__(None, None, None)
# Ended on another thread, a range leaves this thread's path by its next launch.
handed = lib.caller_start(b"handed over")
ender = threading.Thread(target=lib.caller_end, args=(handed,))
ender.start()
ender.join()
sim.launch_kernel("after handover", duration_ns=1000)
# A forked child (a data loader, say) records nothing into its parent's files,
# and the programs it starts do not inherit the variable the session set.
child = os.fork()
if child == 0:
    lib.caller_push(b"in child")
    lib.caller_pop()
    if injection() is not None:
        os._exit(3)
    started = subprocess.run(["/bin/sh", "-c", 'test -z "${NVTX_INJECTION64_PATH+set}"'])
    os._exit(0 if started.returncode == 0 else 4)
check(os.waitpid(child, 0)[1] == 0, "the forked child ends cleanly, without the NVTX variable")
check(injection() is not None, "the parent keeps the variable while its session runs")
kovra.shutdown()
check(injection() is None, "the variable is gone after shutdown")

lib.caller_push(b"between sessions")
check(kovra.init("nvtx", log_path=base + "-2", enable_profiling=False, capture_nvtx=True), "init 2")
lib.caller_push(b"second session")
lib.caller_pop()
lib.caller_pop()  # ends "between sessions": nothing recorded
lib.caller_push(b"open at shutdown")
kovra.shutdown()
lib.caller_pop()

check(kovra.init("nvtx", log_path=base + "-3", enable_profiling=False), "init 3")
lib.caller_push(b"not captured")
sim.launch_kernel("outside", duration_ns=1000)
lib.caller_pop()
kovra.shutdown()
print("done", flush=True)
"""


class NvtxRangesTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self._tmp.name, "run")

    def tearDown(self):
        self._tmp.cleanup()

    def scopes(self, base):
        seen = []
        for line, record in read_records(base, "scope"):
            check_line(self, line)
            if record["type"] in ("scope_begin", "scope_end"):
                seen.append((record["type"][6:], record["name"], record["tag"], record["user_scope"],
                             record["scope_depth"]))
        return seen

    def kernels(self, base):
        """Kernel name -> the scope path it was launched in (the recorder
        appends the kernel's own name to the path; the depth says where the
        scopes end)."""
        found = {}
        for _, record in read_records(base, "device"):
            if record["type"] == "kernel_event":
                depth = record["scope_depth"]
                found[record["name"]] = "|".join(record["user_scope"].split("|")[:depth]) if depth > 0 else ""
        return found

    def test_ranges_of_a_python_program(self):
        child = run_child(PROGRAM.replace("sys.argv[1]", repr(self.base)), cwd=self._tmp.name)
        self.assertEqual(child.returncode, 0, child.stdout + child.stderr)
        self.assertIn(b"done", child.stdout)

        wide = "wide \u2713 \u65e5\u672c"
        read = "lecture \u00fcnicode"
        self.assertEqual(self.scopes(self.base + "-1"), [
            ("begin", "step", "", "step", 0),
            ("begin", read, "data", f"step|{read}", 1),
            ("begin", wide, "", f"step|{read}|{wide}", 2),
            ("end", wide, "", f"step|{read}|{wide}", 2),
            ("end", read, "data", f"step|{read}", 1),
            ("begin", "py", "", "step|py", 1),
            ("begin", "registered", "data", "step|py|registered", 2),
            ("end", "registered", "data", "step|py|registered", 2),
            ("end", "py", "", "step|py", 1),
            ("begin", "span", "", "step|span", 1),
            ("end", "step", "", "step", 0),
            ("end", "span", "", "step|span", 1),
            ("begin", "train step", "", "train step", 0),
            ("begin", "load", "", "train step|load", 1),
            ("end", "train step", "", "train step", 0),
            ("end", "load", "", "train step|load", 1),
            ("begin", "pushed", "", "pushed", 0),
            ("begin", "inside push", "", "pushed|inside push", 1),
            ("end", "pushed", "", "pushed", 0),
            ("end", "inside push", "", "pushed|inside push", 1),
            ("begin", "handed over", "", "handed over", 0),
            ("end", "handed over", "", "handed over", 0),
        ])
        self.assertEqual(self.kernels(self.base + "-1"), {
            "inside": "step",
            "deep": f"step|{read}|{wide}",
            "mixed": "step|py|registered",
            "in span": "span",
            "after scope": "load",
            "after load": "",
            "scope left": "inside push",
            "after handover": "",
        })
        # Ranges opened between sessions end nothing; one left open at
        # shutdown has no end.
        self.assertEqual(self.scopes(self.base + "-2"), [
            ("begin", "second session", "", "second session", 0),
            ("end", "second session", "", "second session", 0),
            ("begin", "open at shutdown", "", "open at shutdown", 0),
        ])
        # Without capture_nvtx the ranges are not scopes.
        self.assertEqual(self.scopes(self.base + "-3"), [])
        self.assertEqual(self.kernels(self.base + "-3"), {"outside": ""})


if __name__ == "__main__":
    unittest.main()
