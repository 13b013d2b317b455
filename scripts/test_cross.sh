#!/usr/bin/env bash
# The stage of other processors: builds zeb and its unit tests for 32-bit x86 (i686-linux-gnu,
# run here as it is), for arm64 (aarch64-linux-gnu) and for s390x (s390x-linux-gnu, big-endian)
# with Debian's cross compilers and the toolchain files in cmake/, the last two run under
# qemu-user, and tests each with tests/cross/cross_tests.py: the unit tests, the program tests
# of the native build (build-tests, built here when it is not there) against its zeb, a 32-bit
# build's offsets past 4 GiB, and its Debian package. Installs what it needs when it is missing
# (as root, Debian). The last line is "N passed, N failed[, N skipped]"; the exit status is not
# 0 when a case failed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each target: the build folder, the toolchain file's name, the loop zeb must choose there.
targets=(
  "build-i686 i686-linux-gnu ssse3"
  "build-arm64 aarch64-linux-gnu neon"
  "build-s390x s390x-linux-gnu word"
)

missing=()
need_command() { command -v "$1" >/dev/null || missing+=("$2"); }
need_package() { dpkg -s "$1" >/dev/null 2>&1 || missing+=("$1"); }
for target in "${targets[@]}"; do
  read -r _ triple _ <<<"$target"
  need_command "$triple-g++" "g++-$triple"
done
need_command qemu-aarch64 qemu-user
need_command qemu-s390x qemu-user
# The i686 build's programs run with the 32-bit C library of this machine's multiarch.
need_package libc6-i386
need_command cmake cmake
need_command g++ g++
need_command pkg-config pkg-config
need_package libgtest-dev
need_package libvterm-dev
need_command python3 python3
need_command lintian lintian
need_command localedef locales
[ -d /usr/src/googletest ] || missing+=(googletest)
[ -e /usr/share/i18n/locales/de_DE ] || missing+=(locales)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test_cross.sh: please install: ${missing[*]}" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
  # Without the recommended qemu-user-binfmt: every run names its emulator.
  echo "test_cross.sh: installing $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

passed=0 failed=0 skipped=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The program tests run on this machine, against each target's zeb.
native=build-tests
echo "== the program tests ($native)"
if ! { cmake -S . -B "$native" -DZEB_TESTS=ON -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 &&
  cmake --build "$native" -j "$(nproc)" --target zeb_program_tests >"$log" 2>&1; }; then
  cat "$log"
  echo "test_cross.sh: the native build of the program tests failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

for target in "${targets[@]}"; do
  read -r build triple loop <<<"$target"
  echo "== ${triple%%-*}: build ($build, cmake/$triple.cmake)"
  if ! { cmake -S . -B "$build" --toolchain "cmake/$triple.cmake" -DZEB_TESTS=ON >"$log" 2>&1 &&
    cmake --build "$build" -j "$(nproc)" >"$log" 2>&1; }; then
    cat "$log"
    echo "test_cross.sh: the $triple build failed" >&2
    failed=$((failed + 1))
    continue
  fi
  echo "== ${triple%%-*}: tests"
  status=0
  python3 tests/cross/cross_tests.py "$build" "$loop" "$native/tests/zeb_program_tests" |
    tee "$log" || status=$?
  counts=$(tail -n 1 "$log" | sed -nE 's/^([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$/\1 \2 \4/p')
  if [ -z "$counts" ]; then
    echo "test_cross.sh: no summary from the $triple runs (status $status)" >&2
    failed=$((failed + 1))
    continue
  fi
  read -r p f s <<<"$counts"
  [ "$status" -eq 0 ] || [ "$f" -gt 0 ] || f=1
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + ${s:-0}))
done

if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
