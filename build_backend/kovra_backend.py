"""Builds the kovra wheel with the project's own CMake tree, for `pip install .`.

pip finds this module through `backend-path` in pyproject.toml, so a build
needs nothing from a package index: only CMake, a compiler and the packages
`scripts/common.sh` installs (pybind11 among them), and the standard library.

The wheel holds
- `_kovra_client` (the recorder) and, in the sim flavour, `kovra_sim` with
  the simulated platform `libkovra_cudasim.so` in `kovra.libs/` (the modules
  find it through an `$ORIGIN` run path);
- the `kovra` log tools and a `kovra` console command.

Environment:
- `KOVRA_GPU`: sim, cuda or auto (the default, as for a CMake build): which
  platform the recorder links.
- `KOVRA_PIP_BUILD_DIR`: the CMake build folder. It is kept between
  installs, so a second `pip install .` builds only what changed; by default
  `build/pip-<KOVRA_GPU>` in the source tree.
- `CMAKE_BUILD_PARALLEL_LEVEL`, `CMAKE_CXX_COMPILER_LAUNCHER` and the other
  variables CMake reads from the environment work as usual.

`--config-settings` keys `gpu` and `build-dir` override the two variables.
Only wheels are built: no sdist and no editable install.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The modules sit at the top of site-packages; what they link sits beside
# them in a folder of its own, as wheels usually keep their shared libraries.
LIBS_DIR = "kovra.libs"
FLAVOURS = ("auto", "sim", "cuda")


def _project() -> dict:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _version() -> str:
    # One version for the library and the wheel: CMake's project() holds it.
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*kovra\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not m:
        raise RuntimeError("kovra: no project(kovra VERSION ...) in CMakeLists.txt")
    return m.group(1)


def _setting(config_settings, key: str, env: str, default: str) -> str:
    value = (config_settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1]
    return value or os.environ.get(env) or default


def _tag() -> str:
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{impl}-{impl}-{plat}"


def _dist_name() -> str:
    return re.sub(r"[-_.]+", "_", _project()["name"]).lower()


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {_version()}"]
    if "description" in p:
        lines.append(f"Summary: {p['description']}")
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    license_text = p.get("license", {}).get("text") if isinstance(p.get("license"), dict) else None
    if license_text:
        lines.append(f"License: {license_text}")
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, p.get("readme", "README.md")), encoding="utf-8") as f:
        body = f.read()
    return "\n".join(lines) + "\n\n" + body


def _entry_points() -> str:
    scripts = _project().get("scripts", {})
    if not scripts:
        return ""
    return "[console_scripts]\n" + "".join(f"{name} = {target}\n" for name, target in scripts.items())


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: kovra_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _run(cmd: list[str]) -> str:
    print("kovra:", " ".join(cmd), file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stderr.write(proc.stdout)
    if proc.returncode != 0:
        raise RuntimeError(f"kovra: command failed with status {proc.returncode}: {' '.join(cmd)}")
    return proc.stdout


def _cmake_build(build_dir: str, gpu: str) -> str:
    """Configures and builds the Python modules; returns the flavour CMake chose."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("kovra: building needs cmake (Debian: apt-get install cmake ninja-build g++ pybind11-dev)")
    configure = [cmake, "-S", ROOT, "-B", build_dir,
                 f"-DKOVRA_GPU={gpu}",
                 # The interpreter that runs pip is the one the modules are for.
                 f"-DPython_EXECUTABLE={sys.executable}",
                 "-DKOVRA_PYTHON=ON", "-DKOVRA_BENCH=OFF", "-DBUILD_TESTING=OFF",
                 # Installed modules find the simulated platform beside them and
                 # the toolkit's libraries where they were linked from.
                 "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
                 f"-DCMAKE_INSTALL_RPATH=$ORIGIN/{LIBS_DIR}",
                 "-DCMAKE_INSTALL_RPATH_USE_LINK_PATH=ON",
                 "--no-warn-unused-cli"]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    out = _run(configure)
    m = re.search(r"kovra: GPU flavour: (\w+)", out)
    if not m:
        raise RuntimeError("kovra: the configure step did not say which GPU flavour it chose")
    flavour = m.group(1)
    targets = ["_kovra_client"] + (["kovra_sim"] if flavour == "sim" else [])
    _run([cmake, "--build", build_dir, "--target", *targets])
    return flavour


def _built_files(build_dir: str, flavour: str) -> list[tuple[str, str]]:
    """(path in the build folder, path in the wheel) of every native file."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    modules = ["_kovra_client"] + (["kovra_sim"] if flavour == "sim" else [])
    files = []
    for mod in modules:
        path = os.path.join(build_dir, "python", mod + suffix)
        if not os.path.exists(path):
            raise RuntimeError(f"kovra: the build made no {path}")
        files.append((path, mod + suffix))
    if flavour == "sim":
        lib = os.path.join(build_dir, "sim", "libkovra_cudasim.so")
        if not os.path.exists(lib):
            raise RuntimeError(f"kovra: the build made no {lib}")
        files.append((lib, f"{LIBS_DIR}/libkovra_cudasim.so"))
    return files


def _tool_files() -> list[tuple[str, str]]:
    pkg = os.path.join(ROOT, "python", "kovra")
    return [(os.path.join(pkg, name), f"kovra/{name}") for name in sorted(os.listdir(pkg))
            if name.endswith(".py") or name == "README.md"]


class _Wheel:
    """A wheel being written: every file is recorded with its hash."""

    def __init__(self, path: str) -> None:
        self.zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self.record: list[tuple[str, str, str]] = []

    def add(self, arcname: str, data: bytes, mode: int = 0o644) -> None:
        info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.record.append((arcname, f"sha256={digest}", str(len(data))))

    def add_file(self, src: str, arcname: str) -> None:
        with open(src, "rb") as f:
            data = f.read()
        self.add(arcname, data, 0o755 if os.access(src, os.X_OK) else 0o644)

    def close(self, record_name: str) -> None:
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerows(self.record)
        writer.writerow((record_name, "", ""))
        self.zip.writestr(zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0)), out.getvalue())
        self.zip.close()


def _dist_info() -> str:
    return f"{_dist_name()}-{_version()}.dist-info"


def _write_metadata(directory: str) -> str:
    info = _dist_info()
    os.makedirs(os.path.join(directory, info), exist_ok=True)
    for name, text in (("METADATA", _metadata()), ("WHEEL", _wheel_file()), ("entry_points.txt", _entry_points())):
        with open(os.path.join(directory, info, name), "w", encoding="utf-8") as f:
            f.write(text)
    return info


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    gpu = _setting(config_settings, "gpu", "KOVRA_GPU", "auto")
    if gpu not in FLAVOURS:
        raise RuntimeError(f"kovra: KOVRA_GPU must be one of {', '.join(FLAVOURS)} (got '{gpu}')")
    build_dir = os.path.abspath(_setting(config_settings, "build-dir", "KOVRA_PIP_BUILD_DIR",
                                         os.path.join(ROOT, "build", f"pip-{gpu}")))
    flavour = _cmake_build(build_dir, gpu)

    name = f"{_dist_name()}-{_version()}-{_tag()}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    wheel = _Wheel(os.path.join(wheel_directory, name))
    try:
        for src, arcname in _built_files(build_dir, flavour) + _tool_files():
            wheel.add_file(src, arcname)
        info = _dist_info()
        wheel.add(f"{info}/METADATA", _metadata().encode())
        wheel.add(f"{info}/WHEEL", _wheel_file().encode())
        wheel.add(f"{info}/entry_points.txt", _entry_points().encode())
        wheel.close(f"{info}/RECORD")
    except BaseException:
        wheel.zip.close()
        os.remove(os.path.join(wheel_directory, name))
        raise
    return name
