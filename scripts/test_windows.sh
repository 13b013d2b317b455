#!/usr/bin/env bash
# The Windows stage: builds zeb.exe and the Windows unit tests with MinGW-w64 and runs them,
# the program's redirected runs and its console (in tmux) under wine, and the program tests of
# the native build (build-tests, built here when it is not there) against zeb.exe. Installs what
# it needs when it is missing (as root, Debian). The last line is "N passed, N failed[, N
# skipped]"; the exit status is not 0 when a case failed.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || missing+=(wine)
command -v wine64 >/dev/null || [ -e /usr/lib/wine/wine64 ] || missing+=(wine64)
command -v tmux >/dev/null || missing+=(tmux)
command -v cmake >/dev/null || missing+=(cmake)
command -v groff >/dev/null || missing+=(groff-base)
command -v python3 >/dev/null || missing+=(python3)
[ -d /usr/src/googletest ] || missing+=(googletest)
# The native build of the program tests.
command -v g++ >/dev/null || missing+=(g++)
command -v pkg-config >/dev/null || missing+=(pkg-config)
dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
dpkg -s libvterm-dev >/dev/null 2>&1 || missing+=(libvterm-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test_windows.sh: please install: ${missing[*]}" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
  echo "test_windows.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

build=build-windows-tests
echo "== Windows build (MinGW-w64)"
if ! { cmake -S . -B "$build" --toolchain cmake/mingw-w64.cmake -DZEB_TESTS=ON >/dev/null &&
  cmake --build "$build" -j "$(nproc)" >/dev/null; }; then
  echo "test_windows.sh: the Windows build failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
native=build-tests
echo "== the program tests ($native)"
if ! { cmake -S . -B "$native" -DZEB_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$native" -j "$(nproc)" --target zeb_program_tests >/dev/null; }; then
  echo "test_windows.sh: the native build of the program tests failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
echo "== zeb.exe under wine"
exec python3 tests/windows/wine_tests.py "$build" "$native/tests/zeb_program_tests"
