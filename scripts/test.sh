#!/usr/bin/env bash
# Builds zeb and runs every test twice: optimised, and under AddressSanitizer with
# UndefinedBehaviorSanitizer. Installs what the tests need when it is missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v pkg-config >/dev/null || missing+=(pkg-config)
dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
dpkg -s libvterm-dev >/dev/null 2>&1 || missing+=(libvterm-dev)
command -v clang++ >/dev/null || missing+=(clang)
# libFuzzer's runtime, for the fuzz targets.
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  missing+=(libclang-rt-14-dev)
command -v groff >/dev/null || missing+=(groff-base)
command -v valgrind >/dev/null || missing+=(valgrind)
# localedef and the locale sources, to build a German locale for the separator test.
[ -e /usr/share/i18n/locales/de_DE ] || missing+=(locales)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: please install: ${missing[*]}" >&2
    exit 1
  fi
  echo "test.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
run() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DZEB_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== optimised build"
run build-tests -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZEB_SANITIZE=ON
echo "== the program under valgrind (redirected runs)"
ZEB_TEST_VALGRIND=1 build-tests/tests/zeb_program_tests \
  --gtest_filter='UsageTest.*:StartTest.*:FailureTest.ReportsTheMessageAndEndsWith255:FailureTest.FullDiskForARegularOutput:KeyboardTest.*:ProgressTest.RedirectedOutputHoldsEveryDisplayAsALine' |
  tail -n 3
echo "== fuzz targets (libFuzzer, bounded time)"
CXX=clang++ cmake -S . -B build-fuzz -DZEB_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
