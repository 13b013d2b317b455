#!/usr/bin/env bash
# What the README shows is what zeb does: readme_test.sh SOURCES ZEB
#   - the od -c listings of the small example and of the sample's conversion are those of the
#     program's own output;
#   - the loops of "In scripts", run as they are written from a script whose own standard input
#     holds data, convert every file of a folder whole and leave that input to the script; a
#     file whose path has a blank (in the folder's name or its own) they name on standard error
#     and leave alone; the manual's EXAMPLES show the same lines.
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

# --- The loops of "In scripts" ---------------------------------------------------------------
# The indented blocks of the section up to its first subsection (zeb itself), one script each;
# those over data/ are run here.
sed -n '/^## In scripts$/,/^#/p' "$readme" >"$work/section"
python3 - "$work" "$sources/man/zeb.1" <<'EOF'
import re
import sys
work, manual = sys.argv[1], sys.argv[2]
blocks, block = [], []
for line in open(f"{work}/section").read().split("\n") + [""]:
    if line.startswith("    "):
        block.append(line[4:])
    elif block and line.strip() == "":
        blocks.append("\n".join(block) + "\n")
        block = []
loops = [b for b in blocks if "data" in b]
if len(loops) < 2:
    sys.exit(f"no loops over data/ in the section: {blocks}")
# The manual's EXAMPLES show the same lines, in roff.
page = open(manual).read()
examples = page[page.index("\n.SH EXAMPLES\n"):]
examples = examples[:examples.index("\n.SH ", 1)]
unescape = {r"\e": "\\", r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\&": ""}
shown = [re.sub(r"\\e|\\-|\\\(aq|\\\(dq|\\&", lambda m: unescape[m.group(0)], b) + "\n"
         for b in re.findall(r"^\.EX\n(.*?)\n\.EE$", examples, re.S | re.M)]
for block in blocks:
    if block not in shown:
        sys.exit(f"the manual's EXAMPLES do not show the README's lines:\n{block}")
for number, body in enumerate(loops):
    open(f"{work}/loop{number}.sh", "w").write(body)
EOF
mkdir -p "$work/bin"
ln -s "$zeb" "$work/bin/zeb"
printf 'CUSTNO\tNAME\r' >"$work/a.zeb"
printf '1001\tAda Lovelace\tLondon\r1002\tAlan Turing\tWilmslow\r' >"$work/b.zeb"
head -c 3000000 /dev/urandom >"$work/c.zeb" # large: the lanes' path
# What each converts to, made once.
python3 - "$work" <<'PY'
import sys
for name in "abc":
    data = open(f"{sys.argv[1]}/{name}.zeb", "rb").read()
    converted = data.replace(b"\t", b"|").replace(b"\r", b"\r\n")
    open(f"{sys.argv[1]}/{name}.expected", "wb").write(converted)
PY

# Runs LOOP over a fresh FOLDER (its name in the loop in place of data): a.zeb, b.zeb and
# "with blank.zeb" in it, c.zeb in more/ and a.zeb in "sub folder/". Every file whose path has
# no blank is converted whole, and every other one is left alone and named on standard error
# (those in subfolders by the loops that go into them); the script's own standard input is left to it.
run_loop() {
  local loop=$1 folder=$2 script
  script=$(sed "s|data|\"$folder\"|g" "$loop")
  rm -rf "$work/run"
  mkdir -p "$work/run/$folder/more" "$work/run/$folder/sub folder"
  cp "$work/a.zeb" "$work/b.zeb" "$work/run/$folder/"
  cp "$work/a.zeb" "$work/run/$folder/with blank.zeb"
  cp "$work/a.zeb" "$work/run/$folder/sub folder/"
  cp "$work/c.zeb" "$work/run/$folder/more/"
  # The script's own standard input holds lines it must still read after the loop.
  printf 'first line\nsecond line\n' >"$work/script-input"
  local left
  left=$(cd "$work/run" && PATH="$work/bin:$PATH" bash -c "$script"$'\n'"cat" <"$work/script-input" 2>"$work/loop.err") ||
    fail "$(basename "$loop") over $folder failed:"$'\n'"$script"
  [ "$left" = $'first line\nsecond line' ] ||
    fail "$(basename "$loop") took the script's own input; left: \"$left\""$'\n'"$script"
  local input path
  while IFS= read -r -d '' input; do
    path=${input#"$work/run/"}
    # The for loop converts the folder itself, find goes into its subfolders too.
    [[ ${path#"$folder/"} == */* ]] && grep -q '^for ' "$loop" && continue
    if [[ $path == *" "* ]]; then
      [ ! -e "${input%.zeb}.txt" ] || fail "$(basename "$loop") made an output for \"$path\""$'\n'"$script"
      grep -qF "$path: " "$work/loop.err" ||
        fail "$(basename "$loop") does not name \"$path\" on standard error:"$'\n'"$(cat "$work/loop.err")"$'\n'"$script"
      continue
    fi
    cmp -s "$work/$(basename "$input" .zeb).expected" "${input%.zeb}.txt" ||
      fail "$(basename "$loop") did not convert \"$path\" whole:"$'\n'"$script"$'\n'"$(cat "$work/loop.err")"
  done < <(find "$work/run" -name '*.zeb' -print0)
}

for loop in "$work"/loop*.sh; do
  run_loop "$loop" data
  # A folder whose name has a blank: every file in it is one zeb cannot take.
  run_loop "$loop" "old system"
done
echo "readme test: ok"
