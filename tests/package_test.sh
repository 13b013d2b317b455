#!/usr/bin/env bash
# The Debian package, built by `cpack -G DEB` in fresh build folders of SOURCES:
#   package_test.sh reproducible SOURCES
#     Two builds from the same sources, in folders of different names, under different umasks,
#     time zones and locales, give the same .deb byte for byte. Every member carries the time
#     of the last commit (of debian/changelog's newest entry outside a git checkout), or
#     SOURCE_DATE_EPOCH when the environment sets it.
#   package_test.sh control SOURCES
#     The control fields: Maintainer and Homepage from ZEB_MAINTAINER and ZEB_HOMEPAGE; no
#     Depends for the program with everything linked in, and for one on the shared C library
#     (ZEB_STATIC=OFF) the Depends read without dpkg-shlibdeps equal to what dpkg-shlibdeps reads.
set -euo pipefail
case_name=$1
sources=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package test ($case_name): $*" >&2
  exit 1
}

# Configures and builds FOLDER from the sources with the CMake options given, then makes the
# package there; prints the path of the .deb. Run without SOURCE_DATE_EPOCH unless the caller
# sets it for cpack through CPACK_ENV.
build_package() {
  local folder=$1
  shift
  cmake -S "$sources" -B "$folder" -DCMAKE_BUILD_TYPE=Release "$@" >"$folder.log" 2>&1 ||
    fail "cmake failed: $(cat "$folder.log")"
  cmake --build "$folder" -j "$(nproc)" >>"$folder.log" 2>&1 ||
    fail "the build failed: $(tail -n 20 "$folder.log")"
  make_package "$folder"
}

# Makes the package in FOLDER, already configured and built (cpack's own -D settings may
# follow); prints the path of the .deb.
make_package() {
  local folder=$1
  shift
  rm -f "$folder"/zeb_*.deb
  (cd "$folder" && env -u SOURCE_DATE_EPOCH ${CPACK_ENV:-} cpack -G DEB "$@") >"$folder.cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$folder.cpack.log")"
  local debs=("$folder"/zeb_*_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single .deb in $folder"
  echo "${debs[0]}"
}

# The times of the package's members, as seconds since 1970: those of the ar members (bytes 16
# to 27 of each 60-byte header), then those of the data archive's entries.
member_times() {
  local deb=$1 offset=8 size length
  length=$(stat -c %s "$deb")
  while [ "$offset" -lt "$length" ]; do
    dd if="$deb" bs=1 skip=$((offset + 16)) count=12 status=none | tr -d ' '
    echo
    size=$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 status=none | tr -d ' ')
    offset=$((offset + 60 + size + size % 2))
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -t -v --full-time --utc -f - |
    awk '{ print $4 " " $5 }' | while read -r day time; do date -u -d "$day $time" +%s; done
}

# Fails unless every member of DEB carries the time EXPECTED (seconds), saying WHY it should.
expect_times() {
  local deb=$1 expected=$2 why=$3 others
  others=$(member_times "$deb" | sort -u | grep -vx "$expected" || true)
  [ -z "$others" ] ||
    fail "members of $(basename "$deb") carry other times than $expected ($why): $others"
}

reproducible() {
  local first second
  first=$(build_package "$work/a")
  mkdir "$work/second-build-folder"
  second=$(
    umask 077
    export TZ=Asia/Tokyo LC_ALL=C.UTF-8
    build_package "$work/second-build-folder/b"
  )
  if ! cmp -s "$first" "$second"; then
    fail "two builds of the same sources give different packages:"$'\n'"$(
      diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first"; ar tv "$first" 2>&1) \
        <(dpkg-deb -I "$second"; dpkg-deb -c "$second"; ar tv "$second" 2>&1)
    )"
  fi

  # The last commit's time in a git checkout of the sources themselves; else the changelog's.
  local changelog_time top
  changelog_time=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$sources/debian/changelog" | head -n 1)" +%s)
  top=$(git -C "$sources" rev-parse --show-toplevel 2>/dev/null || true)
  if [ -n "$top" ] && [ "$(realpath "$top")" = "$sources" ]; then
    expect_times "$first" "$(git -C "$sources" log -1 --format=%ct)" "the last commit's time"
    # The same sources outside a checkout: the packaging files are all that cpack reads.
    mkdir -p "$work/no-checkout"
    cp -R "$sources/packaging" "$sources/debian" "$work/no-checkout/"
    expect_times "$(make_package "$work/a" -D "CPACK_ZEB_SOURCE_DIR=$work/no-checkout")" \
      "$changelog_time" "the changelog's date, outside a git checkout"
  else
    expect_times "$first" "$changelog_time" "the changelog's date, outside a git checkout"
  fi
  expect_times "$(CPACK_ENV=SOURCE_DATE_EPOCH=1234567890 make_package "$work/a")" 1234567890 \
    "SOURCE_DATE_EPOCH from the environment"
}

# The field NAME of the control file of DEB, or nothing.
field() {
  dpkg-deb -f "$1" "$2"
}

control() {
  command -v dpkg-shlibdeps >/dev/null || fail "needs dpkg-shlibdeps (Debian package dpkg-dev)"
  local deb read_by_shlibdeps
  # The program as built by default has everything linked in: no dependency at all.
  deb=$(build_package "$work/static")
  [ -z "$(field "$deb" Depends)" ] || fail "the static program depends on \"$(field "$deb" Depends)\""
  # Linked against the shared C library, as a distributor may choose (-DZEB_STATIC=OFF).
  deb=$(build_package "$work/a" -DZEB_STATIC=OFF)
  grep -q 'Generating dependency list' "$work/a.cpack.log" ||
    fail "dpkg-shlibdeps was not used: $(cat "$work/a.cpack.log")"
  read_by_shlibdeps=$(field "$deb" Depends)
  [ "$(field "$deb" Maintainer)" = "zeb developers <zeb@example.org>" ] ||
    fail "the default Maintainer is \"$(field "$deb" Maintainer)\""
  [ -z "$(field "$deb" Homepage)" ] || fail "a Homepage without ZEB_HOMEPAGE: $(field "$deb" Homepage)"

  cmake "$work/a" -DZEB_DPKG_SHLIBDEPS=OFF -DZEB_MAINTAINER="Ada Example <ada@example.net>" \
    -DZEB_HOMEPAGE=https://example.net/zeb >"$work/a.log" 2>&1 || fail "cmake: $(cat "$work/a.log")"
  deb=$(make_package "$work/a")
  ! grep -q 'Generating dependency list' "$work/a.cpack.log" ||
    fail "dpkg-shlibdeps was used with ZEB_DPKG_SHLIBDEPS=OFF"
  [ "$(field "$deb" Depends)" = "$read_by_shlibdeps" ] ||
    fail "without dpkg-shlibdeps the package depends on \"$(field "$deb" Depends)\"; dpkg-shlibdeps reads \"$read_by_shlibdeps\""
  [ "$(field "$deb" Maintainer)" = "Ada Example <ada@example.net>" ] ||
    fail "ZEB_MAINTAINER gave the Maintainer \"$(field "$deb" Maintainer)\""
  [ "$(field "$deb" Homepage)" = "https://example.net/zeb" ] ||
    fail "ZEB_HOMEPAGE gave the Homepage \"$(field "$deb" Homepage)\""

  # A Maintainer that is no "Name <address>" is refused when configuring.
  ! cmake "$work/a" -DZEB_MAINTAINER=ada@example.net >"$work/a.log" 2>&1 ||
    fail "ZEB_MAINTAINER=ada@example.net was taken"
}

case $case_name in
  reproducible | control) "$case_name" ;;
  *) fail "no such case" ;;
esac
echo "package test ($case_name): ok"
