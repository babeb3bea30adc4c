# Shared by the scripts in this folder; sourced, not run.
KOVRA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KOVRA_PYTHON_ROOT="${KOVRA_PYTHON_ROOT:-$HOME/.pyenv/versions/3.13.0}"
KOVRA_PY="$KOVRA_PYTHON_ROOT/bin/python3.13"
KOVRA_JOBS="${KOVRA_JOBS:-$(nproc)}"

# Debian packages the build and the tests need. Installs only what is missing,
# so a machine that has everything pays one dpkg query.
kovra_setup() {
  local wanted=(cmake ninja-build g++ pybind11-dev googletest libgtest-dev libgmock-dev libbenchmark-dev chromium)
  local missing=()
  local p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "kovra: installing ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
      { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
  fi
  if [ ! -x "$KOVRA_PY" ]; then
    echo "kovra: CPython 3.13 not found at $KOVRA_PY (set KOVRA_PYTHON_ROOT)" >&2
    return 1
  fi
}

# kovra_build <dir> [cmake -D options...]: configure once, then build incrementally.
kovra_build() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$KOVRA_ROOT" -B "$dir" -G Ninja -DPython_ROOT_DIR="$KOVRA_PYTHON_ROOT" "$@"
  fi
  cmake --build "$dir" -j "$KOVRA_JOBS"
}

# Environment that makes the freshly built sim modules and the kovra package importable.
kovra_python_env() {
  export PYTHONPATH="$KOVRA_ROOT/build/sim/python:$KOVRA_ROOT/python${PYTHONPATH:+:$PYTHONPATH}"
}
