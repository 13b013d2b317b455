#!/usr/bin/env bash
# The package built Debian's way: debian_package_test.sh SOURCES BUILD
#   - `dpkg-buildpackage -us -uc -b` in a copy of SOURCES (away from the source folder, as a
#     distributor builds it) makes zeb_<version>_<arch>.deb;
#   - its programs are linked against the shared C and C++ libraries, as Debian links its
#     programs, and its Depends names their packages; the package `cpack -G DEB` makes from BUILD
#     has them linked in (static-pie, where the C library can) and depends on nothing;
#   - the unit and program tests ran in the package build, and passed;
#   - it holds the expected files, the same as cpack's package (the same paths, modes and owners,
#     the same manual pages, copyright and changelog once uncompressed; cpack's static programs
#     add a lintian override file) and the same control fields but Depends;
#   - its programs run, and lintian finds nothing in it nor in the source package made from the
#     same copy, not even a note or a pedantic tag, with no override.
set -euo pipefail
sources=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "debian package test: $*" >&2
  exit 1
}

for command in dpkg-buildpackage dh lintian; do
  command -v "$command" >/dev/null || fail "needs $command (dpkg-dev, debhelper, lintian)"
done

# The files the package must hold, and nothing else (folders aside).
expected=(
  ./usr/bin/zeb
  ./usr/bin/zeb-batch
  ./usr/share/doc/zeb/changelog.gz
  ./usr/share/doc/zeb/copyright
  ./usr/share/man/man1/zeb-batch.1.gz
  ./usr/share/man/man1/zeb.1.gz
)

# --- The two packages ------------------------------------------------------------------------
# The sources without the build folders and the repository; whatever else a build left in
# them, the package build's own clean removes first.
mkdir "$work/zeb"
tar -C "$sources" -c --exclude=./.git --exclude='./build*' --exclude='./obj-*' . | tar -C "$work/zeb" -x
(cd "$work/zeb" && dpkg-source -b .) >"$work/dpkg-source.log" 2>&1 ||
  fail "dpkg-source failed: $(cat "$work/dpkg-source.log")"
(cd "$work/zeb" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/dpkg-buildpackage.log" 2>&1 ||
  fail "dpkg-buildpackage failed: $(tail -n 30 "$work/dpkg-buildpackage.log")"
debs=("$work"/zeb_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single zeb_<version>_<arch>.deb in: $(ls "$work")"
deb=${debs[0]}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
cpack_debs=("$work"/cpack/zeb_*_*.deb)
[ ${#cpack_debs[@]} -eq 1 ] && [ -f "${cpack_debs[0]}" ] || fail "cpack made no single .deb"
cpack_deb=${cpack_debs[0]}

# --- How the programs are linked, and the tests of the build -----------------------------------
dpkg-deb -x "$deb" "$work/debian-files"
dpkg-deb -x "$cpack_deb" "$work/cpack-files"
for program in zeb zeb-batch; do
  needed=$(readelf -d "$work/debian-files/usr/bin/$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  for library in libc.so.6 libstdc++.so.6; do
    grep -qx "$library" <<<"$needed" ||
      fail "the package's $program does not use the shared $library; it needs: $needed"
  done
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libc6 (>= "* && $depends == *"libstdc++6 (>= "* ]] ||
  fail "the package depends on \"$depends\", not on libc6 and libstdc++6"
static=no
if ! readelf -d "$work/cpack-files/usr/bin/zeb" | grep -q 'Shared library:'; then
  static=yes
  [ -z "$(dpkg-deb -f "$cpack_deb" Depends)" ] ||
    fail "cpack's static package depends on \"$(dpkg-deb -f "$cpack_deb" Depends)\""
fi
# ctest's summary for the tests labelled unit and program, and for nothing else.
grep -qE '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$work/dpkg-buildpackage.log" ||
  fail "the package build ran no tests: $(grep -E 'tests passed|dh_auto_test' "$work/dpkg-buildpackage.log")"
labels=$(sed -n '/^Label Time Summary:$/,/^$/p' "$work/dpkg-buildpackage.log" | awk 'NR > 1 && NF { print $1 }')
[ "$labels" = $'program\nunit' ] || fail "the package build ran the tests labelled: $labels"

# --- What they hold --------------------------------------------------------------------------
# "MODE OWNER PATH" for every entry of DEB but the top folder, sorted; of a static package's,
# not its lintian override.
entries() {
  dpkg-deb -c "$1" | awk '$6 != "./" { print $1, $2, $6 }' | grep -v ' ./usr/share/lintian/' | sort
}
files=$(entries "$deb" | awk '$1 !~ /^d/ { print $3 }' | sort)
[ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "the package holds the files:"$'\n'"$files"$'\n'"expected:"$'\n'"$(printf '%s\n' "${expected[@]}")"
[ "$(entries "$deb")" = "$(entries "$cpack_deb")" ] ||
  fail "the two packages differ:"$'\n'"$(diff <(entries "$cpack_deb") <(entries "$deb"))"

if [ "$static" = yes ]; then
  [ -f "$work/cpack-files/usr/share/lintian/overrides/zeb" ] ||
    fail "cpack's static package holds no lintian override"
fi
for path in "${expected[@]}"; do
  case $path in
    ./usr/bin/*) continue ;;  # built with each one's flags
    *.gz) cmp -s <(zcat "$work/debian-files/$path") <(zcat "$work/cpack-files/$path") ;;
    *) cmp -s "$work/debian-files/$path" "$work/cpack-files/$path" ;;
  esac || fail "$path differs from the one in the package cpack makes"
done
for field in Package Version Architecture Maintainer Section Priority Homepage Description; do
  [ "$(dpkg-deb -f "$deb" "$field")" = "$(dpkg-deb -f "$cpack_deb" "$field")" ] ||
    fail "the field $field is \"$(dpkg-deb -f "$deb" "$field")\"; cpack's package has \"$(dpkg-deb -f "$cpack_deb" "$field")\""
done

"$work/debian-files/usr/bin/zeb" </dev/null | grep -q "Usage:  ZEB  File1  OutFile" ||
  fail "the packaged program shows no usage text"
"$work/debian-files/usr/bin/zeb-batch" --version | grep -q "^zeb-batch " ||
  fail "the packaged zeb-batch shows no version"
printf 'a\tb\r' >"$work/in.zeb"
"$work/debian-files/usr/bin/zeb-batch" -q "$work/in.zeb" && cmp -s <(printf 'a|b\r\n') "$work/in.txt" ||
  fail "the packaged zeb-batch does not convert"

# --- lintian -----------------------------------------------------------------------------------
# Everything that was built (the source package, the package, its debug symbols, the build
# information), every tag shown; the only line allowed is lintian's own remark on being run as
# root.
changes=("$work"/zeb_*_*.changes)
lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$work"/zeb_*.dsc "${changes[0]}" \
  >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
said=$(grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" || true)
[ -z "$said" ] || fail "lintian: $said"
echo "debian package test: ok"
