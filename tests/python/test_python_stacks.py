"""Launch stacks made of Python frames (`init(..., python_stacks=True)`),
read through both frame readers, from a program whose call paths and lines
are known (stack_chain.py)."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import _kovra_client as kovra
from kovra_test_support import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
FILE = "python/stack_chain.py"  # the last two components of the program's path


def marker_lines():
    lines = {}
    with open(os.path.join(HERE, "stack_chain.py"), encoding="utf-8") as source:
        for number, text in enumerate(source, 1):
            found = re.search(r"# @(\w+)$", text.rstrip())
            if found:
                lines[found.group(1)] = number
    return lines


LINES = marker_lines()
HOLDING_LOCK = "stack_test_ext::LaunchHoldingLock("  # the program's extension frame that launches


def at(function, marker):
    return f"{function} ({FILE}:{LINES[marker]})"


def record_program(reader):
    """Runs stack_chain.py with the given reader; returns the stacks by kernel
    name and how many stacks its long run built from frames."""
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "run")
        done = subprocess.run([sys.executable, "-m", "stack_chain", base, reader], cwd=HERE, env=child_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if done.returncode != 0:
            raise AssertionError(done.stderr.decode("utf-8", "replace"))
        stacks = {}
        for path in sorted(glob.glob(base + ".device.*.log")):
            with open(path, encoding="utf-8") as log:
                for line in log:
                    record = json.loads(line)
                    if record["type"] in ("kernel_event", "memcpy_event", "memset_event"):
                        stacks.setdefault(record["name"], []).append(record["stack_trace"])
        return stacks, int(done.stdout)


class PythonStacksTest(unittest.TestCase):
    maxDiff = None

    def test_option_is_off_by_default(self):
        self.assertFalse(kovra.InitOptions().python_stacks)
        options = kovra.InitOptions()
        options.python_stacks = True
        self.assertTrue(options.python_stacks)

    def test_internal_reader_is_used_where_the_layout_matches(self):
        # The module is built against this very interpreter.
        self.assertEqual(kovra._python_frame_reader(), "internal")
        with self.assertRaises(ValueError):
            kovra._python_frame_reader("guess")

    def check_program(self, reader):
        stacks, built = record_program(reader)
        module = at("<module>", "module")

        def only(kernel):
            self.assertEqual(len(stacks.get(kernel, [])), 1, kernel)
            return stacks[kernel][0]

        def check_held(kernel, python_frames):
            frames = only(kernel).split("|")
            self.assertEqual(frames[:-1], python_frames, kernel)
            self.assertTrue(frames[-1].startswith(HOLDING_LOCK), frames)

        launch = at("launch", "launch")
        check_held("chain", [module, at("main", "main_chain"), at("outer", "outer"), at("middle", "middle"), launch])
        # Started with `threading`: the thread's bootstrap frames are not the program's.
        check_held("from_thread", [at("worker", "worker"), launch])
        check_held("from_lambda", [module, at("main", "lambda"), at("<lambda>", "lambda"), launch])
        check_held("from_generator", [module, at("main", "main_generator"), at("generator", "generator"), launch])
        # One code object launching from two lines.
        check_held("first_line", [module, at("main", "main_two_lines"), at("two_lines", "first_line"), launch])
        check_held("second_line", [module, at("main", "main_two_lines"), at("two_lines", "second_line"), launch])

        # Constructions run often enough for the interpreter to specialise them.
        expected = [module, at("main", "main_init"), at("__init__", "init"), launch]
        for stack in stacks["from_init"]:
            frames = stack.split("|")
            self.assertEqual(frames[:-1], expected)
        self.assertEqual(len(stacks["from_init"]), 10)

        mixed = [module, at("main", "main_mixed"), at("callback", "callback"), launch]
        if reader == "internal":
            # The native frame that called back into Python keeps its place.
            frames = only("mixed").split("|")
            self.assertTrue(frames[2].startswith("stack_test_ext::CallFromNative("), frames)
            self.assertEqual(frames[:2] + frames[3:-1], mixed)
            self.assertTrue(frames[-1].startswith(HOLDING_LOCK), frames)
        else:
            check_held("mixed", mixed)

        released = only("chain_released")
        if reader == "internal":
            # Read without the interpreter lock, which the simulator released.
            self.assertEqual(released, "|".join([module, at("main", "main_chain_released"), at("outer", "outer"),
                                                 at("middle", "middle"), at("launch", "launch_sim")]))
        else:
            # The public API needs the lock: the native stack stands in.
            self.assertIn("_PyEval_EvalFrameDefault", released)
            self.assertNotIn(f"({FILE}:", released)

        if reader == "internal":
            # Copies and sets carry the same stacks as kernels.
            self.assertEqual(only("memcpy"), "|".join([module, at("main", "memcpy")]))
            self.assertEqual(only("memset"), "|".join([module, at("main", "memset")]))

        native = only("native_thread")
        self.assertIn("stack_test_ext::NativeWorker(", native)
        for foreign in (".py:", "kovra::sim", "pybind11::", "_PyEval"):
            self.assertNotIn(foreign, native)

        dynamic = sorted(stack.split("|")[-3] for stack in stacks["dynamic"])
        self.assertEqual(dynamic, sorted(f"f (dyn/file{i}.py:{i + 2})" for i in range(30)))

        long_run = stacks["long_run"]
        self.assertEqual(len(long_run), 2000)
        self.assertEqual(set(long_run), {"|".join([module, at("main", "long_run"), launch, long_run[0].split("|")[-1]])})
        # Built from the frames once, found in the cache ever after.
        self.assertEqual(built, 1)

    def test_internal_reader(self):
        self.check_program("internal")

    def test_public_api_reader(self):
        self.check_program("public")


if __name__ == "__main__":
    unittest.main()
