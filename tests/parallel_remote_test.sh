#!/usr/bin/env bash
# The README's GNU parallel recipe against a real remote host: parallel_remote_test.sh SOURCES ZEB_BATCH
#   - the host is an sshd of the test's own (its binary, its own config, host key and port on
#     127.0.0.1, started for the run and stopped after it; no system sshd is started or touched),
#     reached by ssh with a config and a known_hosts file of the test's own (never ~/.ssh);
#   - the remote side is a user made for the run, whose home holds zeb-batch in ~/bin, put on
#     the PATH by ~/.bashrc as a user would install it; that user cannot read this side's work
#     folder, so every input reaches it only through parallel's transfer;
#   - the recipe, with that host as its only -S host, converts every input byte for byte, names
#     beginning with "-" and holding blanks and other odd bytes included, and leaves nothing of
#     the batch in the remote home.
# Needs root (to make the user and run sshd); skipped (status 77) without it.
set -euo pipefail
sources=$(realpath "$1")
zeb_batch=$(realpath "$2")

fail() {
  echo "parallel remote test: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "parallel remote test: skipped: needs root to make a user and run sshd" >&2
  exit 77
fi
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || fail "needs $sshd (openssh-server)"
for command in parallel rsync ssh ssh-keygen useradd userdel python3; do
  command -v "$command" >/dev/null || fail "needs $command"
done

# --- The recipe, as the README shows it ------------------------------------------------------
recipe=$(grep -E '^    (\S+=\S+ )*parallel .*--trc' "$sources/README.md" | sed 's/^    //') ||
  fail "the README shows no parallel line with --trc"
[ "$(wc -l <<<"$recipe")" -eq 1 ] || fail "the README shows more than one parallel line: $recipe"
[[ $recipe == *"-S host1,host2 "* ]] || fail "the recipe names no hosts host1,host2: $recipe"
[[ $recipe == *" -- {} "* ]] || fail "the recipe has no -- before {}: $recipe"

# --- The two sides ---------------------------------------------------------------------------
# base/local: this side's work folder (root's, 0700); base/home: the remote user's home;
# base/ssh: the server's and the client's keys and configs (root's, 0700).
base=$(mktemp -d)
user=zebr$$
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  if id "$user" >/dev/null 2>&1; then
    userdel "$user" >/dev/null 2>&1 || true
  fi
  rm -rf "$base"
}
trap cleanup EXIT
chmod 0711 "$base"
mkdir -m 0700 "$base/local" "$base/ssh"
home=$base/home
useradd --no-create-home --home-dir "$home" --shell /bin/bash --user-group "$user" ||
  fail "useradd failed"
# No password, and not a locked account (which sshd refuses without PAM).
usermod -p '*' "$user"
mkdir -m 0700 "$home" "$home/.ssh" "$home/bin"

ssh-keygen -q -t ed25519 -N '' -C zeb-test-host -f "$base/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -C zeb-test-client -f "$base/ssh/client_key"
cp "$base/ssh/client_key.pub" "$home/.ssh/authorized_keys"
# zeb-batch installed for the user, in ~/bin, which ~/.bashrc puts first on the PATH before
# anything else (bash reads ~/.bashrc for the commands ssh runs).
cp "$zeb_batch" "$home/bin/zeb-batch"
printf '%s\n' 'PATH=$HOME/bin:$PATH' >"$home/.bashrc"
chown -R "$user:$user" "$home"
chmod 0600 "$home/.ssh/authorized_keys"

# The remote user cannot read this side's files.
if setpriv --reuid="$user" --regid="$user" --init-groups ls "$base/local" >/dev/null 2>&1; then
  fail "the remote user can read the local work folder"
fi

# The server's privilege separation folder, which the package's service makes at each start.
[ -d /run/sshd ] || mkdir -m 0755 /run/sshd

# A port that was free a moment ago; sshd is tried on a few in turn.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_sshd() {
  local port=$1
  cat >"$base/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $base/ssh/host_key
PidFile none
MaxStartups 100
MaxSessions 100
AuthorizedKeysFile .ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin no
AllowUsers $user
StrictModes yes
Subsystem sftp internal-sftp
EOF
  cat >"$base/ssh/ssh_config" <<EOF
Host zebhost
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $base/ssh/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $base/ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
  echo "[127.0.0.1]:$port $(cat "$base/ssh/host_key.pub")" >"$base/ssh/known_hosts"
  "$sshd" -D -e -f "$base/ssh/sshd_config" 2>>"$base/ssh/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    if ssh -F "$base/ssh/ssh_config" zebhost true </dev/null 2>"$base/ssh/ssh.log"; then
      return 0
    fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  return 1
}

started=no
for _ in 1 2 3 4 5; do
  if start_sshd "$(free_port)"; then
    started=yes
    break
  fi
done
[ "$started" = yes ] ||
  fail "sshd did not start:"$'\n'"$(tail -n 20 "$base/ssh/sshd.log")"$'\n'"$(cat "$base/ssh/ssh.log")"

ssh -F "$base/ssh/ssh_config" zebhost 'command -v zeb-batch' </dev/null | grep -qx "$home/bin/zeb-batch" ||
  fail "zeb-batch is not on the remote user's PATH"
remote_before=$(cd "$home" && find . | sort)

# --- The run ---------------------------------------------------------------------------------
# Inputs beginning with "-" (taken as an option without the --), with blanks, shell and rsync
# metacharacters, bytes of every value, and one large enough to take more than one block.
local_dir=$base/local
cd "$local_dir"
printf '1001\tAda\tLondon\r1002\tAlan\tWilmslow\r' >'-dash.zeb'
printf 'a\tb\r\r\n\0\t\r' >'one two.zeb'
printf 'x\ty\r' >"+,;[] \$(echo no)'q'.zeb"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 16)' >bytes.zeb
head -c 3000000 /dev/urandom >large.zeb
: >empty.zeb
for input in ./*.zeb; do
  python3 - "$input" "${input%.zeb}.expected" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data.replace(b"\t", b"|").replace(b"\r", b"\r\n"))
EOF
done

command=${recipe/-S host1,host2 /-S zebhost --ssh \"ssh -F $base/ssh/ssh_config\" }
command=${command/parallel /parallel --will-cite }
bash -c "$command" </dev/null >"$base/run.out" 2>"$base/run.err" ||
  fail "the recipe failed with status $?:"$'\n'"$command"$'\n'"$(cat "$base/run.err")"
[ ! -s "$base/run.err" ] || fail "the recipe said on standard error:"$'\n'"$(cat "$base/run.err")"

for input in ./*.zeb; do
  output=${input%.zeb}.txt
  [ -f "$output" ] || fail "no output came back for \"$input\""
  cmp -s "${input%.zeb}.expected" "$output" || fail "\"$output\" is not the conversion of \"$input\""
done

remote_after=$(cd "$home" && find . | sort)
[ "$remote_after" = "$remote_before" ] ||
  fail "the batch left files on the remote side:"$'\n'"$(diff <(echo "$remote_before") <(echo "$remote_after"))"
echo "parallel remote test: ok"
