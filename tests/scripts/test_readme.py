"""The README's commands work as written.

Each fenced shell block of README.md follows a marker comment that says how
it is checked:
  <!-- readme: run sim -->        run, in order, in the build of the simulated GPU
  <!-- readme: run cuda -->       run in the build for real GPUs
  <!-- readme: not run, REASON --> not run here (scripts/test itself, say)
A Python block after <!-- readme: file NAME --> is written to NAME before the
commands run, and a block after <!-- readme: excerpt FILE --> must show
lines of that file: each of its record types appears there, in that order.

The commands run in a scratch folder that looks like the checkout (its
scripts, python, examples, sim and build folders are links), so they use
the build under test and leave the checkout clean."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
FLAVOUR = os.environ.get("KOVRA_GPU_FLAVOUR", "sim")
LINKED = ("scripts", "python", "examples", "sim", "build", "bench")

_BLOCK = re.compile(r"(?:<!-- readme: (?P<marker>[^>]*?) -->\s*\n)?```(?P<lang>[a-z]*)\n(?P<body>.*?)^```", re.S | re.M)


def blocks(text):
    """(marker, language, body) of every fenced block, in order."""
    return [(m["marker"] or "", m["lang"], m["body"]) for m in _BLOCK.finditer(text)]


class ReadmeMarkers(unittest.TestCase):
    """Every shell block is checked or says why not; markers are well formed."""

    def test_every_shell_block_is_marked(self):
        with open(README, encoding="utf-8") as f:
            found = blocks(f.read())
        self.assertTrue(any(m == "run sim" for m, _, _ in found), "no block runs on the simulated GPU")
        self.assertTrue(any(m == "run cuda" for m, _, _ in found), "no block runs on a real GPU build")
        for marker, lang, body in found:
            with self.subTest(block=body[:60]):
                if lang in ("sh", "bash", "console"):
                    self.assertRegex(marker, r"^(run (sim|cuda)|not run, .+)$")
                elif marker:
                    self.assertRegex(marker, r"^(file [\w.-]+|excerpt [\w./-]+)$")


class ReadmeCommands(unittest.TestCase):
    def setUp(self):
        build = os.environ.get("KOVRA_BUILD_DIR", "")
        if os.path.realpath(build) != os.path.realpath(os.path.join(ROOT, "build", FLAVOUR)):
            # The README's commands use build/<flavour> of the checkout; from
            # any other build folder they would start a build of their own.
            self.skipTest(f"the README's commands use build/{FLAVOUR}, this build is {build}")
        self.tmp = tempfile.mkdtemp(prefix="kovra-readme-")
        for name in LINKED:
            os.symlink(os.path.join(ROOT, name), os.path.join(self.tmp, name))

    def tearDown(self):
        if hasattr(self, "tmp"):
            shutil.rmtree(self.tmp)

    def test_commands_run_as_written(self):
        with open(README, encoding="utf-8") as f:
            found = blocks(f.read())
        env = dict(os.environ)
        # As a newcomer's shell: no interpreter of ours preselected.
        for name in ("PYTHONPATH", "KOVRA_GPU", "PYTHONDONTWRITEBYTECODE"):
            env.pop(name, None)
        ran = 0
        excerpts = []
        for marker, lang, body in found:
            if marker.startswith("file "):
                with open(os.path.join(self.tmp, marker[len("file "):]), "w", encoding="utf-8") as f:
                    f.write(body)
            elif marker.startswith("excerpt "):
                excerpts.append((marker[len("excerpt "):], body))
            elif marker == f"run {FLAVOUR}":
                ran += 1
                r = subprocess.run(["bash", "-euo", "pipefail", "-c", body], cwd=self.tmp, env=env,
                                   capture_output=True, text=True, timeout=900)
                self.assertEqual(r.returncode, 0, f"README block failed:\n{body}\n--- stdout\n{r.stdout[-3000:]}"
                                                  f"\n--- stderr\n{r.stderr[-3000:]}")
        self.assertGreater(ran, 0)
        if FLAVOUR != "sim":
            return
        for path, body in excerpts:
            with self.subTest(excerpt=path):
                with open(os.path.join(self.tmp, path), encoding="utf-8") as f:
                    actual = [m for line in f for m in re.findall(r'^\{"type":"(\w+)"', line)]
                shown = re.findall(r'^\{"type":"(\w+)"', body, re.M)
                self.assertTrue(shown, body)
                # Profiling records reach the file through the writer thread,
                # so where they fall among the scope lines varies from run to
                # run: they need only be there.
                racy = {"profile_sample"}
                self.assertLessEqual(set(shown) & racy, set(actual))
                it = iter([t for t in actual if t not in racy])
                ordered = [t for t in shown if t not in racy]
                self.assertTrue(all(t in it for t in ordered), (shown, actual))


if __name__ == "__main__":
    unittest.main()
