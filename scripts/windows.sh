# The Windows stage of scripts/test: the core libraries, the simulated
# platform and the C++ tests cross-built with MinGW-w64 and run under Wine.
# Sourced after common.sh, not run.

# Debian packages the stage needs; installs only what is missing.
kovra_windows_setup() {
  kovra_apt_install g++-mingw-w64-x86-64-posix wine64 googletest
}

# The Wine server of this checkout's prefix, kept running between tests
# (-p) so that each test process does not start one of its own.
kovra_wineserver() {
  command -v wineserver 2>/dev/null || ls /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver 2>/dev/null | head -n 1
}

# kovra_windows_test <build dir> [ctest options...]: cross-build and run the
# C++ tests under Wine. Returns non-zero when the build or a test fails.
kovra_windows_test() {
  local dir="$1"; shift
  kovra_windows_setup || return 1
  # A Wine prefix of this checkout: never the user's own ~/.wine.
  export WINEPREFIX="$KOVRA_ROOT/build/wine-prefix"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  # A test that crashes should fail at once, not wait out its time limit
  # inside Wine's debugger, which has no one to talk to here.
  case "$WINEDLLOVERRIDES" in
    *winedbg.exe*) ;;
    *) WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d" ;;
  esac
  mkdir -p "$WINEPREFIX"
  kovra_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$KOVRA_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DKOVRA_GPU=sim -DKOVRA_PYTHON=OFF -DKOVRA_BENCH=OFF -DBUILD_TESTING=ON -DKOVRA_WERROR=ON || return 1
  local server
  server="$(kovra_wineserver)"
  if [ -z "$server" ]; then
    echo "kovra: wineserver not found" >&2
    return 1
  fi
  "$server" -p
  # The first start of a prefix sets it up (a minute on a slow machine); do
  # it once here rather than inside the first test's time limit.
  local wine
  wine="$(grep -m1 '^KOVRA_WINE:' "$dir/CMakeCache.txt" | cut -d= -f2-)"
  "$wine" cmd /c exit >/dev/null 2>&1 || true
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$KOVRA_JOBS" "$@" || rc=1
  "$server" -k || true
  return "$rc"
}
