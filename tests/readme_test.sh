#!/usr/bin/env bash
# What the README shows is what zeb does: readme_test.sh SOURCES ZEB
#   - the od -c listings of the small example and of the sample's conversion are those of the
#     program's own output;
#   - the README shows no loop for plain zeb: zeb(1)'s EXAMPLES hold them. Those loops over
#     data/, run as they are written from a script whose own standard input holds data, convert
#     every file of a folder whole (".zeb" in any case) and leave that input to the script; a
#     file whose path has a blank (in the folder's name or its own) they name on standard error
#     and leave alone, and what zeb says there they pass on; their `status` is 1 when any file
#     was left alone or not converted, 0 when every one was converted or there was none (and
#     then nothing is said).
set -euo pipefail
sources=$(realpath "$1")
zeb=$(realpath "$2")
readme=$sources/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "readme test: $*" >&2
  exit 1
}

# Fails unless the README holds LISTING, each line indented by four blanks, as lines in a row.
expect_listing() {
  local listing=$1 what=$2
  python3 - "$readme" "$listing" <<'EOF' || fail "the README does not show $what as od -c shows it:"$'\n'"$listing"
import sys
readme = open(sys.argv[1]).read().split("\n")
wanted = ["    " + line for line in sys.argv[2].split("\n")]
sys.exit(0 if any(readme[i:i + len(wanted)] == wanted for i in range(len(readme))) else 1)
EOF
}

# --- The listings ---------------------------------------------------------------------------
cd "$work"
printf '1001\tAda\tLondon\r1002\tAlan\tWilmslow\r' >in.zeb
"$zeb" in.zeb out.txt </dev/null >/dev/null
expect_listing "$(od -c in.zeb)" "the small example before"
expect_listing "$(od -c out.txt)" "the small example after"
"$zeb" "$sources/examples/customers.zeb" customers.txt </dev/null >/dev/null
expect_listing "$(od -c customers.txt | head -n 2)" "the sample's conversion"

# --- The loops of zeb(1)'s EXAMPLES ---------------------------------------------------------
if grep -qE '^    (for |find .*\| *xargs)' "$readme"; then
  fail "the README shows a loop for plain zeb; zeb(1)'s EXAMPLES hold them"
fi
python3 - "$work" "$sources/man/zeb.1" <<'EOF'
import re
import sys
work, manual = sys.argv[1], sys.argv[2]
page = open(manual).read()
examples = page[page.index("\n.SH EXAMPLES\n"):]
examples = examples[:examples.index("\n.SH ", 1)]
unescape = {r"\e": "\\", r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\&": ""}
shown = [re.sub(r"\\e|\\-|\\\(aq|\\\(dq|\\&", lambda m: unescape[m.group(0)], b) + "\n"
         for b in re.findall(r"^\.EX\n(.*?)\n\.EE$", examples, re.S | re.M)]
loops = [b for b in shown if "data" in b]
if len(loops) < 2:
    sys.exit(f"no loops over data/ in zeb(1)'s EXAMPLES: {shown}")
for number, body in enumerate(loops):
    open(f"{work}/loop{number}.sh", "w").write(body)
EOF
# zeb on the loops' PATH, each run's input name noted in calls (one a line).
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/calls"\nexec "%s" "$@"\n' "$work" "$zeb" >"$work/bin/zeb"
chmod +x "$work/bin/zeb"
printf 'CUSTNO\tNAME\r' >"$work/a.zeb"
printf '1001\tAda Lovelace\tLondon\r1002\tAlan Turing\tWilmslow\r' >"$work/b.zeb"
head -c 3000000 /dev/urandom >"$work/c.zeb" # large: the lanes' path
# What each converts to, made once.
python3 - "$work" <<'EOF'
import sys
for name in "abc":
    data = open(f"{sys.argv[1]}/{name}.zeb", "rb").read()
    converted = data.replace(b"\t", b"|").replace(b"\r", b"\r\n")
    open(f"{sys.argv[1]}/{name}.expected", "wb").write(converted)
EOF

# The files of case KIND, "PATH|SAMPLE" a line (SAMPLE: a, b or c, made above):
#   mixed:   names with and without blanks, endings in capitals, two subfolders with blanks in
#            their paths and two without;
#   clean:   no blank in any path;
#   empty:   no file at all;
#   failing: an output that cannot be written (a folder has its name, a.txt).
# Every case has a folder named dir.zeb too, which is no file to convert.
layout() {
  case $1 in
    mixed) printf '%s\n' "a.zeb|a" "b.zeb|b" "C.ZEB|a" "with blank.zeb|a" "more/c.zeb|c" \
      "More/D.Zeb|b" "sub folder/a.zeb|a" "more/e f.zeb|b" ;;
    clean) printf '%s\n' "a.zeb|a" "C.ZEB|b" "more/c.zeb|c" ;;
    empty) ;;
    failing) printf '%s\n' "a.zeb|a" "b.zeb|b" ;;
  esac
}

# Runs LOOP over a fresh FOLDER (its name in the loop in place of data) laid out as KIND, as a
# script whose own standard input holds two lines it reads after the loop, then ends with the
# loop's status; checks every file, what was said and the status.
run_loop() {
  local loop=$1 folder=$2 kind=$3
  local what script path sample
  what="$(basename "$loop") over \"$folder\" ($kind)"
  script=$(sed "s|data|\"$folder\"|g" "$loop")
  rm -rf "$work/run"
  mkdir -p "$work/run/$folder/dir.zeb"
  while IFS='|' read -r path sample; do
    mkdir -p "$(dirname "$work/run/$folder/$path")"
    cp "$work/$sample.zeb" "$work/run/$folder/$path"
  done < <(layout "$kind")
  [ "$kind" != failing ] || mkdir "$work/run/$folder/a.txt"
  printf 'first line\nsecond line\n' >"$work/script-input"
  : >"$work/calls"
  local left status=0
  left=$(cd "$work/run" && PATH="$work/bin:$PATH" bash -c "$script"$'\n''cat; exit $status' \
    <"$work/script-input" 2>"$work/loop.err") || status=$?
  [ "$left" = $'first line\nsecond line' ] ||
    fail "$what took the script's own input; left: \"$left\""$'\n'"$script"
  local errors expected_status=0 input output
  errors=$(cat "$work/loop.err")
  while IFS='|' read -r path sample; do
    # The for loop converts the folder itself, find goes into its subfolders too.
    [[ $path == */* ]] && grep -q '^for ' "$loop" && continue
    input=$work/run/$folder/$path
    output=${input%.*}.txt
    if [[ "$folder/$path" == *" "* ]]; then
      expected_status=1
      [ ! -e "$output" ] || fail "$what made an output for \"$folder/$path\""$'\n'"$script"
      grep -qF "$folder/$path: a blank in the name" <<<"$errors" ||
        fail "$what does not name \"$folder/$path\" on standard error:"$'\n'"$errors"$'\n'"$script"
    elif [ -d "$output" ]; then
      expected_status=1
      grep -qF "${output#"$work/run/"}: Path/File access error" <<<"$errors" ||
        fail "$what does not pass on zeb's line for \"$folder/$path\":"$'\n'"$errors"$'\n'"$script"
    else
      cmp -s "$work/$sample.expected" "$output" ||
        fail "$what did not convert \"$folder/$path\" whole:"$'\n'"$script"$'\n'"$errors"
    fi
  done < <(layout "$kind")
  [ "$status" -eq "$expected_status" ] ||
    fail "$what ended with status $status, not $expected_status:"$'\n'"$errors"$'\n'"$script"
  [ "$expected_status" -eq 1 ] || [ -z "$errors" ] ||
    fail "$what said on standard error:"$'\n'"$errors"$'\n'"$script"
  [ ! -e "$work/run/$folder/dir.txt" ] || fail "$what converted the folder dir.zeb"
  ! grep -qxE '|.*/dir\.zeb' "$work/calls" || fail "$what ran zeb with no name or on dir.zeb"
  if [ "$kind" = empty ]; then
    [ -z "$(find "$work/run" -type f)" ] || fail "$what made files: $(find "$work/run" -type f)"
  fi
}

for loop in "$work"/loop*.sh; do
  for kind in mixed clean empty failing; do
    run_loop "$loop" data "$kind"
  done
  # A folder whose name has a blank: every file in it is one zeb cannot take.
  run_loop "$loop" "old system" mixed
done
echo "readme test: ok"
