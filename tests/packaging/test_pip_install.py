"""`pip install .` in a fresh virtual environment, with no package index:
the in-tree build backend drives CMake, and the wheel it makes installs
`_kovra_client`, `kovra_sim`, the simulated platform they link, the `kovra`
log tools and the `kovra` command. The installed copy then records the demo
and reports on it, from a folder outside the source tree and without the
build folder on any path, and `pip uninstall` removes every file it put in.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KOVRA_BUILD_DIR") or os.path.join(ROOT, "build", "sim")

DEMO_SIZE = ["--epochs", "1", "--steps", "2", "--layers", "1", "--hidden", "64", "--seq", "32", "--batch", "2"]


def clean_env(**extra):
    """The environment of a user's shell: nothing of the build on the paths."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "KOVRA_BUILD_DIR")}
    env.update(extra)
    return env


class PipInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="kovra-pip-")
        cls.tmp = cls._tmp.name
        cls.venv = os.path.join(cls.tmp, "venv")
        cls.py = os.path.join(cls.venv, "bin", "python")
        subprocess.run([sys.executable, "-m", "venv", cls.venv], check=True, env=clean_env(), timeout=300)
        env = clean_env(KOVRA_GPU="sim", KOVRA_PIP_BUILD_DIR=os.path.join(BUILD, "pip-install"),
                        PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        cls.install = subprocess.run([cls.py, "-m", "pip", "install", "--no-cache-dir", ROOT], cwd=cls.tmp,
                                     env=env, capture_output=True, text=True, timeout=2200)
        if cls.install.returncode != 0:
            cls._tmp.cleanup()
            raise AssertionError(f"pip install failed:\n{cls.install.stdout[-4000:]}\n{cls.install.stderr[-4000:]}")
        cls.site = subprocess.run([cls.py, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                  env=clean_env(), capture_output=True, text=True, check=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_venv(self, *args, **kw):
        return subprocess.run(list(args), cwd=self.tmp, env=clean_env(), capture_output=True, text=True,
                              timeout=600, **kw)

    def test_modules_and_tools_load_from_the_environment(self):
        r = self.run_venv(self.py, "-c", "import _kovra_client, kovra_sim, kovra.report\n"
                                         "for m in (_kovra_client, kovra_sim, kovra.report): print(m.__file__)")
        self.assertEqual(r.returncode, 0, r.stderr)
        files = r.stdout.split()
        self.assertEqual(len(files), 3)
        for f in files:
            self.assertTrue(f.startswith(self.site + os.sep), f)
        self.assertTrue(os.path.exists(os.path.join(self.site, "kovra.libs", "libkovra_cudasim.so")))

    def test_installed_copy_records_and_reports(self):
        out = os.path.join(self.tmp, "logs")
        demo = self.run_venv(self.py, os.path.join(ROOT, "examples", "train_sim.py"), "--out", out, "--no-report",
                             *DEMO_SIZE)
        self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
        kovra_cmd = os.path.join(self.venv, "bin", "kovra")
        report = self.run_venv(kovra_cmd, "report", "--json", os.path.join(out, "train_sim"))
        self.assertEqual(report.returncode, 0, report.stderr)
        data = json.loads(report.stdout)
        (session,) = data["sessions"]
        self.assertEqual(session["app"], "train_sim")
        self.assertGreater(sum(k["count"] for k in session["kernels"]), 0)
        help_text = self.run_venv(kovra_cmd, "--help")
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("report", help_text.stdout)

    def test_uninstall_removes_every_file(self):
        # Last by name: the other tests use the installed copy first.
        listed = self.run_venv(self.py, "-m", "pip", "show", "-f", "kovra")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("kovra.libs/libkovra_cudasim.so", listed.stdout)
        r = self.run_venv(self.py, "-m", "pip", "uninstall", "-y", "kovra")
        self.assertEqual(r.returncode, 0, r.stderr)
        left = [n for n in os.listdir(self.site) if n.startswith(("kovra", "_kovra"))]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.venv, "bin", "kovra")))


if __name__ == "__main__":
    unittest.main()
