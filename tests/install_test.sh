#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what lands there: the program, which runs,
# and a manual page that renders without a warning.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/zeb"
test -f "$prefix/share/man/man1/zeb.1"
"$prefix/bin/zeb" </dev/null | grep -q "Usage:  ZEB  File1  OutFile"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/zeb.1" 2>&1)
  if [ -n "$warnings" ]; then
    echo "manual page warnings: $warnings" >&2
    exit 1
  fi
  groff -man -Tutf8 -P-cbou "$prefix/share/man/man1/zeb.1" | grep -q "Path/File access error"
fi
echo "install: ok"
