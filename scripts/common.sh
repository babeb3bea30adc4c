# Shared by the scripts in this folder; sourced, not run.
# -P: a script reached through a symbolic link still finds its own checkout.
KOVRA_ROOT="$(cd -P "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KOVRA_JOBS="${KOVRA_JOBS:-$(nproc)}"

# CPython 3.13, which the modules are built for: KOVRA_PYTHON_ROOT (the prefix
# holding bin/python3.13) when set, else pyenv's 3.13.0, else python3.13 on PATH.
kovra_find_python() {
  if [ -n "${KOVRA_PYTHON_ROOT:-}" ]; then
    :
  elif [ -x "$HOME/.pyenv/versions/3.13.0/bin/python3.13" ]; then
    KOVRA_PYTHON_ROOT="$HOME/.pyenv/versions/3.13.0"
  elif command -v python3.13 >/dev/null 2>&1; then
    KOVRA_PYTHON_ROOT="$(cd -P "$(dirname "$(command -v python3.13)")/.." && pwd)"
  else
    KOVRA_PYTHON_ROOT="$HOME/.pyenv/versions/3.13.0"
  fi
  KOVRA_PY="$KOVRA_PYTHON_ROOT/bin/python3.13"
}
kovra_find_python

# kovra_apt_install PACKAGE...: installs the Debian packages that are
# missing, so a machine that has everything pays one dpkg query each.
kovra_apt_install() {
  local missing=()
  local p
  for p in "$@"; do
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
}

# kovra_setup [tests|browser]: Debian packages the build needs; with "tests"
# also those of the tests and benchmarks, with "browser" Chromium. Installs
# only what is missing, so a machine that has everything pays one dpkg query.
kovra_setup() {
  local wanted=(cmake ninja-build g++ pybind11-dev)
  case "${1:-}" in
    tests) wanted+=(googletest libgtest-dev libgmock-dev libbenchmark-dev chromium clang) ;;
    browser) wanted+=(chromium) ;;
  esac
  kovra_apt_install "${wanted[@]}"
  if [ ! -x "$KOVRA_PY" ]; then
    echo "kovra: CPython 3.13 not found at $KOVRA_PY: install it, or set KOVRA_PYTHON_ROOT to the" \
         "folder that holds bin/python3.13" >&2
    return 1
  fi
}

# kovra_npm_packages <dir> <lock folder> <installed package> <what>: Node.js
# and npm (Debian's, where the machine has no node yet) and the npm packages
# pinned in <lock folder>/package-lock.json, installed into <dir> (never
# globally). Installs again only when the lock file changed.
kovra_npm_packages() {
  local dir="$1" src="$2" package="$3" what="$4"
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    kovra_apt_install nodejs npm
  fi
  if [ -f "$dir/node_modules/$package/package.json" ] && cmp -s "$src/package-lock.json" "$dir/installed-lock.json"; then
    return 0
  fi
  echo "kovra: installing $what into $dir" >&2
  mkdir -p "$dir"
  rm -f "$dir/installed-lock.json"
  cp "$src/package.json" "$src/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) || return 1
  cp "$src/package-lock.json" "$dir/installed-lock.json"
}

# kovra_schema_validator: the JSON Schema validator pinned in tests/schema,
# in build/node, for the record schema test.
kovra_schema_validator() {
  kovra_npm_packages "$KOVRA_ROOT/build/node" "$KOVRA_ROOT/tests/schema" ajv "the JSON Schema validator"
}

# kovra_duckdb: DuckDB's Node.js package pinned in tests/sql, in build/duckdb,
# for the test that runs the documented SQL queries.
kovra_duckdb() {
  kovra_npm_packages "$KOVRA_ROOT/build/duckdb" "$KOVRA_ROOT/tests/sql" @duckdb/node-api "DuckDB for the SQL tests"
}

# kovra_build <dir> [cmake -D options...]: configures when the folder is new or
# a given option differs from its cache, then builds incrementally.
kovra_build() {
  local dir="$1"; shift
  local configure=0 opt name value cached
  [ -f "$dir/build.ninja" ] || configure=1
  for opt in "$@"; do
    [ "$configure" = 0 ] || break
    case "$opt" in -D*=*) ;; *) continue ;; esac
    name="${opt#-D}"; value="${name#*=}"; name="${name%%=*}"; name="${name%%:*}"
    cached="$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt" 2>/dev/null)"
    [ "$cached" = "$value" ] || configure=1
  done
  if [ "$configure" = 1 ]; then
    local python=(-DPython_ROOT_DIR="$KOVRA_PYTHON_ROOT")
    # A build without the Python modules never reads it, and CMake warns about unused variables.
    case " $* " in *" -DKOVRA_PYTHON=OFF "*) python=() ;; esac
    cmake -S "$KOVRA_ROOT" -B "$dir" -G Ninja "${python[@]}" "$@"
  fi
  cmake --build "$dir" -j "$KOVRA_JOBS"
}

# kovra_python_env [sim|cuda]: environment that makes the freshly built modules
# of that flavour (default sim) and the kovra package importable.
kovra_python_env() {
  export PYTHONPATH="$KOVRA_ROOT/build/${1:-sim}/python:$KOVRA_ROOT/python${PYTHONPATH:+:$PYTHONPATH}"
}
