#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds its Debian package, and checks what lands
# there: the programs, which run; a manual page that renders without a warning and shows the
# example report line as zeb prints it; a package with the program, the compressed manual page
# and the copyright file, which lintian passes without an error and without a section the
# program does not need (.comment).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# The report line as zeb prints it, six blanks before "at address" included.
report='Disk full in module ZEB      at address 0502:001C'

# Checks that the manual page PAGE, as man shows it 80 columns wide, holds the report line.
check_manual() {
  local shown
  shown=$(MANWIDTH=80 MAN_KEEP_FORMATTING='' man -P cat -l "$1" 2>/dev/null | sed 's/.\x08//g')
  grep -qxE "[[:space:]]*$report" <<<"$shown" ||
    fail "man -l $1 does not show the line \"$report\"; it shows: $(grep 'at address' <<<"$shown")"
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/zeb" || fail "no bin/zeb"
test -f "$prefix/share/man/man1/zeb.1" || fail "no share/man/man1/zeb.1"
test -x "$prefix/bin/zeb-batch" || fail "no bin/zeb-batch"
test -f "$prefix/share/man/man1/zeb-batch.1" || fail "no share/man/man1/zeb-batch.1"
# The version is the project's (ZEB_VERSION, from CMake's project()), in both programs.
version=${ZEB_VERSION:?the test needs ZEB_VERSION}
[ "$("$prefix/bin/zeb-batch" --version)" = "zeb-batch $version" ] ||
  fail "zeb-batch --version says \"$("$prefix/bin/zeb-batch" --version)\", not version $version"
"$prefix/bin/zeb" </dev/null | grep -qx "zeb $version - see the manual page zeb(1) for details."$'\r' ||
  fail "zeb's usage text names another version than $version"
"$prefix/bin/zeb" </dev/null | grep -q "Usage:  ZEB  File1  OutFile" || fail "no usage text"
warnings=$(groff -man -ww -z "$prefix/share/man/man1/zeb.1" 2>&1)
[ -z "$warnings" ] || fail "manual page warnings: $warnings"
groff -man -Tutf8 -P-cbou "$prefix/share/man/man1/zeb.1" | grep -q "Path/File access error" ||
  fail "the manual page lists no messages"
check_manual "$prefix/share/man/man1/zeb.1"

# The Debian package, built away from the build folder.
packages=$work/packages
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$packages"/zeb_"$version"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "no single zeb_${version}_<arch>.deb in: $(ls "$packages")"
fi
[ "$(dpkg-deb -f "${debs[0]}" Version)" = "$version" ] || fail "the package is not version $version"
deb=${debs[0]}
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/zeb ./usr/share/man/man1/zeb.1.gz ./usr/bin/zeb-batch \
  ./usr/share/man/man1/zeb-batch.1.gz ./usr/share/doc/zeb/copyright; do
  awk -v path="$path" '$6 == path { found = 1 } END { exit !found }' <<<"$listing" ||
    fail "the package has no $path; it holds:"$'\n'"$listing"
done
dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/zeb" </dev/null | grep -q "Usage:  ZEB  File1  OutFile" ||
  fail "the packaged program shows no usage text"
check_manual "$work/unpacked/usr/share/man/man1/zeb.1.gz"
[ "$("$work/unpacked/usr/bin/zeb-batch" --version)" = "zeb-batch $version" ] ||
  fail "the packaged zeb-batch shows no version $version"
# Warnings and notes are allowed and shown; an error fails, and so does a section the program
# does not need.
lintian -I --fail-on error "$deb" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
! grep 'binary-has-unneeded-section' "$work/lintian.log" || fail "lintian finds unneeded sections"
grep -v '^running with root privileges' "$work/lintian.log" || true
echo "install: ok"
