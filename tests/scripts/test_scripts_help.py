"""Every script in scripts/ answers --help with its usage and defaults, and
refuses an unknown option with its usage and exit status 2, without
installing, configuring or building anything.

The scripts run from a copy of the folder in a scratch checkout whose
cmake, ninja, apt-get, dpkg-query, sudo and chromium are stubs that log
their call: any work shows up in that log or as a build folder."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts")
STUBS = ("cmake", "ninja", "apt-get", "dpkg-query", "sudo", "chromium", "chromium-browser", "google-chrome", "nvcc")
# Arguments after the script name that reach its own option parser; scripts/kovra
# parses its options per command.
HELP = {"kovra": [["--help"], ["report", "--help"], ["export", "--help"]]}
BAD = {"kovra": [["report", "--no-such-option", "x"]],
       # Arguments of scripts/python belong to Python, which refuses its own unknown options.
       "python": []}


def scripts():
    return sorted(name for name in os.listdir(SCRIPTS)
                  if not name.endswith(".sh") and os.access(os.path.join(SCRIPTS, name), os.X_OK))


class ScriptOptions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "checkout")
        shutil.copytree(SCRIPTS, os.path.join(self.root, "scripts"))
        shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(self.root, "examples"))
        os.symlink(os.path.join(ROOT, "python"), os.path.join(self.root, "python"))
        stubs = os.path.join(self.tmp, "stubs")
        os.mkdir(stubs)
        self.calls = os.path.join(self.tmp, "calls.log")
        for name in STUBS:
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{self.calls}"\nexit 1\n')
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""),
                        KOVRA_PYTHON_ROOT=sys.prefix)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_script(self, name, args):
        return subprocess.run([os.path.join(self.root, "scripts", name), *args], capture_output=True, text=True,
                              env=self.env, cwd=self.tmp, timeout=120)

    def assert_no_work(self, what):
        calls = ""
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read()
            os.remove(self.calls)
        self.assertEqual(calls, "", what)
        self.assertFalse(os.path.exists(os.path.join(self.root, "build")), what)

    def test_every_script_is_covered(self):
        self.assertGreaterEqual(set(scripts()), {"demo", "test", "python", "kovra", "screenshot"})

    def test_help(self):
        for name in scripts():
            for args in HELP.get(name, [["--help"], ["-h"]]):
                with self.subTest(script=name, args=args):
                    r = self.run_script(name, args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("usage:", r.stdout)
                    self.assertIn("--help", r.stdout)
                    self.assert_no_work(f"{name} {args}")
        # Options that take a value show their default.
        for name, args in (("demo", ["--help"]), ("test", ["--help"]), ("screenshot", ["--help"]),
                           ("python", ["--help"]), ("kovra", ["report", "--help"])):
            with self.subTest(defaults=name):
                self.assertIn("default", self.run_script(name, args).stdout)

    def test_unknown_option_is_a_usage_error(self):
        for name in scripts():
            for args in BAD.get(name, [["--no-such-option"]]):
                with self.subTest(script=name, args=args):
                    r = self.run_script(name, args)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("usage:", r.stderr)
                    self.assertIn("--no-such-option", r.stderr)
                    self.assert_no_work(f"{name} {args}")

    def test_bad_values_are_usage_errors(self):
        cases = [("test", ["--only", "nosuchbuild"]), ("test", ["--only"]), ("demo", ["--steps", "0"]),
                 ("demo", ["--hidden", "7"]), ("screenshot", ["--size", "big"]), ("screenshot", ["--out"])]
        for name, args in cases:
            with self.subTest(script=name, args=args):
                r = self.run_script(name, args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("usage:", r.stderr)
                self.assert_no_work(f"{name} {args}")
        env = dict(self.env, KOVRA_GPU="gpu")
        r = subprocess.run([os.path.join(self.root, "scripts", "python"), "-c", "pass"], capture_output=True,
                           text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("KOVRA_GPU must be sim or cuda", r.stderr)
        self.assert_no_work("python with a bad KOVRA_GPU")


if __name__ == "__main__":
    unittest.main()
