#!/usr/bin/env bash
# Installs what is missing, builds Kestrum and shows a client's folder backed up and
# restored on one machine: clientd serves a sample folder on 127.0.0.2, the two sides
# are paired, a seed names the client's folders, the backup and the restore run, and
# the restored folder is compared with the sample on the client.
#   tools/run-client.sh [--key FINGERPRINT] [--address ADDRESS:PORT]
# --key and --address seed another key or address than the client's, to see what a
# wrong fingerprint or an unreachable client does.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/daemon.sh
key="" address=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="${2:?--key needs a fingerprint}"; shift 2 ;;
    --address) address="${2:?--address needs an address}"; shift 2 ;;
    *) echo "usage: tools/run-client.sh [--key FINGERPRINT] [--address ADDRESS:PORT]" >&2; exit 2 ;;
  esac
done
build="${KESTRUM_BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  tools/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target kestrum treegen treecmp clientd courier
echo "built kestrum, clientd and courier in $build/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrum-client.XXXXXX")"
chmod 755 "$work"
client="$work/client"  # clientd's settings folder
mkdir -p "$work/set" "$client/windows" "$work/restored"
chmod 700 "$client"
"$build/bin/treegen" --sample "$work/sample"
echo "made the sample folder $work/sample"

# The client's drive table (outside/windows/STATEFILES.md): S: over its own settings
# folder, which holds its Windows folder (a substituted drive, not offered), and D:
# over the file system holding the work folder. A drive over a folder that is not a
# mount point counts as substituted and is not offered, so the folders are named
# below the mount point (outside/clientd/CONF.md).
hex() { printf %s "$1" | od -An -tx1 -v | tr -d ' \n'; }
mount="$(stat -c %m "$work")"
below="${work#"${mount%/}"}"
printf '53003a00 %s 3 - - 0 0 0 0\n44003a00 %s 3 - - 0 0 0 0\n' "$(hex "$client")" "$(hex "$mount")" >"$client/drives"
printf 'address = 127.0.0.2\nport = 0\nname = sample-client\n' >"$client/clientd.conf"
folder="D:${below//\//\\}"
echo "clientd's settings folder $client: drive D: is $mount, so the sample is $folder\\sample"

clientd=("$build/bin/clientd" --settings "$client")
kestrum=("$build/bin/kestrum" --settings "$work/settings")
"${clientd[@]}" --id >"$work/client-key.txt"
client_key="$(head -n1 "$work/client-key.txt")"
server_key="$("${kestrum[@]}" --id | head -n1)"
"${clientd[@]}" --pair "$server_key"
echo "paired: the client pins the server's key $server_key (kestrum --id, clientd --pair)"

start_daemon clientd "$work/clientd.out" "$work/clientd.log" "${clientd[@]}"
port="$daemon_port"
echo "started clientd (pid $daemon_pid) on 127.0.0.2 port $port, certificate $client_key"

cat >"$work/seed.txt" <<EOF
set name = Client sample
set file = $work/set/Client sample.kbf
backup name = Back up client
restore name = Restore client
documents = $work/documents
client name = sample-client
client address = ${address:-127.0.0.2:$port}
client key = ${key:-$client_key}
client folder = $folder\\sample
client restore folder = $folder\\restored
EOF
if ! "${kestrum[@]}" --seed "$work/seed.txt"; then
  echo "the seed was refused: check that clientd runs at ${address:-127.0.0.2:$port}, that the seed's" \
    "client key is what 'clientd --id' prints ($client_key) and that the client pins this server" \
    "('clientd --pair' with what 'kestrum --id' prints); seed file: $work/seed.txt" >&2
  exit 1
fi
echo "seeded the set, the client station and the scripts from $work/seed.txt"
"${kestrum[@]}" --run "$work/documents/Back up client.krun"
echo "backed up $folder\\sample from the client"
"${kestrum[@]}" --run "$work/documents/Restore client.krun"
made=("$work/restored"/*)
echo "restored onto the client into ${made[0]}"

# The archive keeps times to a tenth of a microsecond; reading the sample moves its
# access times.
status=0
"$build/bin/treecmp" "$work/sample" "${made[0]}" --time-step 100 --ignore atime || status=$?
stop_daemon
iconv -f UTF-16LE -t UTF-8 "$work/settings/run.log" >"$work/run-log.txt" || true
echo "storage set:     $work/set/Client sample.kbf"
echo "run log:         $work/settings/run.log (as UTF-8 text: $work/run-log.txt)"
echo "clientd's log:   $work/clientd.log"
echo "restored folder: ${made[0]}"
[ "$status" -eq 0 ] && echo "the restored folder matches the sample" || echo "the restored folder differs from the sample"
exit "$status"
