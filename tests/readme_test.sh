#!/usr/bin/env bash
# What the README shows is what zeb does: readme_test.sh SOURCES ZEB
#   - the od -c listings of the small example and of the sample's conversion are those of the
#     program's own output;
#   - the loops of "In scripts", run as they are written from a script whose own standard input
#     holds data, convert every file of a folder whole and leave that input to the script.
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
# The indented blocks of the section, one script each; the last (the missing input) is not run
# here.
sed -n '/^## In scripts$/,/^## /p' "$readme" >"$work/section"
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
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
for loop in "$work"/loop*.sh; do
  rm -rf "$work/data"
  mkdir -p "$work/data/more"
  cp "$work/a.zeb" "$work/b.zeb" "$work/data/"
  cp "$work/c.zeb" "$work/data/more/"
  # The script's own standard input holds lines it must still read after the loop.
  printf 'first line\nsecond line\n' >"$work/script-input"
  left=$(cd "$work" && PATH="$work/bin:$PATH" bash -c "$(cat "$loop"); cat" <"$work/script-input") ||
    fail "$(basename "$loop") failed:"$'\n'"$(cat "$loop")"
  [ "$left" = $'first line\nsecond line' ] ||
    fail "$(basename "$loop") took the script's own input; left: \"$left\""$'\n'"$(cat "$loop")"
  for input in "$work"/data/*.zeb "$work"/data/more/*.zeb; do
    case $(basename "$input") in
      # The for loop converts the folder itself, find goes into its subfolders too.
      c.zeb) grep -q '^for ' "$loop" && continue ;;
    esac
    cmp -s "$work/$(basename "$input" .zeb).expected" "${input%.zeb}.txt" ||
      fail "$(basename "$loop") did not convert $(basename "$input") whole:"$'\n'"$(cat "$loop")"
  done
done
echo "readme test: ok"
