#!/usr/bin/env bash
# Builds zeb and runs its tests in stages:
#   1. the optimised build's tests (ctest): unit tests, the built program, the install test;
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer (ctest);
#   3. the program's redirected runs once more, under valgrind (the optimised build's gtest);
#   4. the program's runs that use the lanes once more, zeb built with ThreadSanitizer (a race or
#      a thread still running at the exit fails the run), and zeb-batch's on large files;
#   5. the libFuzzer targets for a bounded time over their regression inputs (ctest);
#   6. scripts/test_windows.sh, when that file exists; its last line gives its counts;
#   7. scripts/test_cross.sh: i686 (run here), arm64 and s390x (under qemu); its last line too.
# Every stage runs, also after one that failed. The last line sums them all as
# "N passed, N failed" (", N skipped" follows when a test was skipped), and the exit status is
# 1 when anything failed. Installs what the tests need when it is missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

# --- What the tests need -------------------------------------------------------------------

missing=()
need_command() { command -v "$1" >/dev/null || missing+=("$2"); }
need_package() { dpkg -s "$1" >/dev/null 2>&1 || missing+=("$1"); }
install_missing() {
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: please install: ${missing[*]}" >&2
    exit 1
  fi
  echo "test.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # No service a package brings is started (openssh-server's sshd: the tests run their own):
  # invoke-rc.d asks /usr/sbin/policy-rc.d, and 101 denies. One already there is left as it is.
  local policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\n# Made by zeb'"'"'s scripts/test.sh for its installs.\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
  fi
  # Other installs on the same machine may hold dpkg's lock for a while.
  local status=0
  apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null || status=$?
  [ -z "$policy" ] || rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
  missing=()
}

need_command cmake cmake
need_command g++ g++
need_command pkg-config pkg-config
need_package libgtest-dev
need_package libvterm-dev
need_command clang++ clang
need_command valgrind valgrind
# The manual page: groff checks it, man shows it as a reader sees it, mandoc lints it, and
# tests/manual_test.py is Python.
need_command groff groff-base
need_command man man-db
need_command mandoc mandoc
need_command python3 python3
need_command parallel parallel
# The parallel recipe's remote host: an sshd binary the test runs itself, and rsync for the
# transfers.
[ -x /usr/sbin/sshd ] || missing+=(openssh-server)
need_command ssh openssh-client
need_command rsync rsync
# The Debian package: cpack's dependency list (dpkg-shlibdeps, file), and lintian.
need_command dpkg-shlibdeps dpkg-dev
need_command file file
need_command lintian lintian
# The package built Debian's way: dpkg-buildpackage (dpkg-dev) with debhelper's dh.
need_command dpkg-buildpackage dpkg-dev
need_package debhelper
need_package build-essential  # checked by dpkg-buildpackage with the build dependencies
# zeb-batch on file systems that fold case: a vfat image (mkfs.vfat) and an ext4 one with
# casefolding (mkfs.ext4, chattr), mounted by the test where the kernel can.
need_command mkfs.vfat dosfstools
need_command mkfs.ext4 e2fsprogs
need_command chattr e2fsprogs
# localedef and the locale sources, to build a German locale for the separator test.
[ -e /usr/share/i18n/locales/de_DE ] || missing+=(locales)
install_missing

# libFuzzer's runtime comes with each clang version: install the one for the clang++ found.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  clang_major=$(clang++ --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  if [ -z "$clang_major" ]; then
    echo "test.sh: cannot tell the version of clang++:" >&2
    clang++ --version >&2
    exit 1
  fi
  missing+=("libclang-rt-$clang_major-dev")
  install_missing
fi

# --- The stages ----------------------------------------------------------------------------

jobs=$(nproc)
passed=0 failed=0 skipped=0

# Each counter reads a stage's log and prints "PASSED FAILED SKIPPED" from the summary of the
# tool that ran the tests, or nothing when there is no summary.

# ctest: "95% tests passed, 3 tests failed out of 57"; skipped tests are listed as "(Skipped)"
# under "The following tests did not run:" and counted among the passed ones.
count_ctest() {
  local summary total failures skips
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$1" | tail -n 1)
  [ -n "$summary" ] || return 0
  failures=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$summary")
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \((Skipped|Disabled)\)$' "$1" || true)
  echo "$((total - failures - skips)) $failures $skips"
}

# GoogleTest: "[==========] 9 tests from 5 test suites ran.", "[  PASSED  ] 8 tests." and
# "[  SKIPPED ] 1 test"; the rest of those that ran failed.
count_gtest() {
  local total passes skips
  total=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$1" | tail -n 1)
  [ -n "$total" ] || return 0
  passes=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$1" | tail -n 1)
  skips=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?[.,].*/\1/p' "$1" | tail -n 1)
  passes=${passes:-0} skips=${skips:-0}
  echo "$passes $((total - passes - skips)) $skips"
}

# Python's unittest: "Ran 12 tests in 4.1s", then "OK", "OK (skipped=1)" or "FAILED (failures=1,
# errors=1, skipped=1)".
count_unittest() {
  local total end failures errors skips
  total=$(sed -nE 's/^Ran ([0-9]+) tests? in .*/\1/p' "$1" | tail -n 1)
  [ -n "$total" ] || return 0
  end=$(tail -n 1 "$1")
  failures=$(sed -nE 's/.*failures=([0-9]+).*/\1/p' <<<"$end")
  errors=$(sed -nE 's/.*errors=([0-9]+).*/\1/p' <<<"$end")
  skips=$(sed -nE 's/.*skipped=([0-9]+).*/\1/p' <<<"$end")
  failures=$((${failures:-0} + ${errors:-0})) skips=${skips:-0}
  echo "$((total - failures - skips)) $failures $skips"
}

# A script whose last line is "N passed, N failed" or "N passed, N failed, N skipped".
count_last_line() {
  tail -n 1 "$1" | tr -d '\r' |
    sed -nE 's/^([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$/\1 \2 \4/p' |
    awk '{ print $1, $2, ($3 == "" ? 0 : $3) }'
}

# Runs one stage: "stage TITLE COUNTER COMMAND...". The command's output is shown as it comes
# and its counts are added to the totals. A stage that ends in an error without a failing test
# in its summary (a build error, a crash) counts as one failure.
stage() {
  local title=$1 counter=$2
  shift 2
  echo "== $title"
  local log="$probe/stage.log" status=0 counts
  "$@" 2>&1 | tee "$log" || status=$?
  counts=$("$counter" "$log" || true)
  local p=0 f=0 s=0
  [ -z "$counts" ] || read -r p f s <<<"$counts"
  if [ -z "$counts" ]; then
    echo "test.sh: $title: no summary of its tests (status $status), counted as one failure" >&2
    f=$((f + 1))
  elif [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "test.sh: $title: ended with status $status with no test failed, counted as one failure" >&2
    f=$((f + 1))
  fi
  echo "-- $title: passed $p, failed $f, skipped $s"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
}

# Runs COMMAND... in a subshell with the VAR=VALUE settings before it in its environment.
with() {
  (
    while [[ $1 == *=* ]]; do
      export "${1?}"
      shift
    done
    "$@"
  )
}

# Configures and builds FOLDER with the CMake options given, then runs its tests.
build_and_ctest() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The program's runs with redirected input and output, each under valgrind. Only a failing
# test is shown in full.
valgrind_runs() {
  local runs='UsageTest.*:StartTest.*:KeyboardTest.*:FailureTest.ReportsTheMessageAndEndsWith255'
  runs+=':FailureTest.FullDiskForARegularOutput:ProgressTest.RedirectedOutputHoldsEveryDisplayAsALine'
  ZEB_TEST_VALGRIND=1 build-tests/tests/zeb_program_tests --gtest_brief=1 --gtest_color=no \
    --gtest_filter="$runs"
}

# The program's runs through the lanes, with zeb built with ThreadSanitizer: its report of a race
# or of a thread left running at the exit changes the exit status, which the tests check.
thread_sanitizer_runs() {
  local runs='DisplayTest.*:LargeOutputTest.*'
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null &&
    cmake --build build-tsan -j "$jobs" --target zeb >/dev/null &&
    ZEB_TEST_PROGRAM="$PWD/build-tsan/zeb" TSAN_OPTIONS=exitcode=66 \
      build-tests/tests/zeb_program_tests --gtest_brief=1 --gtest_color=no --gtest_filter="$runs"
}

# zeb-batch's runs through the lanes of its large files, and its progress line meanwhile, with
# zeb-batch built with ThreadSanitizer (in the build of the stage before).
batch_thread_sanitizer_runs() {
  cmake --build build-tsan -j "$jobs" --target zeb-batch >/dev/null &&
    TSAN_OPTIONS=exitcode=66 python3 tests/batch_test.py "$PWD/build-tsan/zeb-batch" \
      -k Progress -k Filter
}

sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# One line per stage: its title, the counter for its summary, the command.
stage "optimised build" count_ctest build_and_ctest build-tests -DZEB_TESTS=ON -DCMAKE_BUILD_TYPE=Release
stage "AddressSanitizer and UndefinedBehaviorSanitizer" count_ctest with "${sanitizers[@]}" \
  build_and_ctest build-sanitize -DZEB_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DZEB_SANITIZE=ON
stage "the program under valgrind (redirected runs)" count_gtest valgrind_runs
stage "the lanes under ThreadSanitizer" count_gtest thread_sanitizer_runs
stage "zeb-batch's lanes under ThreadSanitizer" count_unittest batch_thread_sanitizer_runs
stage "fuzz targets (libFuzzer, bounded time)" count_ctest with CXX=clang++ \
  build_and_ctest build-fuzz -DZEB_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -f scripts/test_windows.sh ]; then
  stage "Windows (scripts/test_windows.sh)" count_last_line bash scripts/test_windows.sh
fi
stage "i686, and arm64 and s390x under qemu (scripts/test_cross.sh)" count_last_line bash scripts/test_cross.sh

if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
