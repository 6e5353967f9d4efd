#!/usr/bin/env bash
# Installs what is missing, builds Kestrum and shows a Mac client's volume backed up and
# restored on one machine: macclientd (the simulated Mac client) serves a generated Mac
# volume on 127.0.0.2, the two sides are paired, a seed names the client's volumes, the
# backup runs with its snapshot, state and verify, then the restore onto the client and
# the restore into a server folder, and each restore is compared with the volume as a
# Mac keeps it (treecmp --mac).
#   tools/run-mac.sh [--files N] [--mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/daemon.sh
files=2000 mib=16
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files="${2:?--files needs a count}"; shift 2 ;;
    --mib) mib="${2:?--mib needs a size}"; shift 2 ;;
    *) echo "usage: tools/run-mac.sh [--files N] [--mib N]" >&2; exit 2 ;;
  esac
done
build="${KESTRUM_BUILD_DIR:-build}"
if [ ! -f "$build/build.ninja" ]; then
  tools/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
fi
if ! command -v setfattr >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q attr
fi
cmake --build "$build" --target kestrum treegen treecmp macclientd
echo "built kestrum, macclientd, treegen and treecmp in $build/bin"

# Both sides read Mac dates as local times: one zone for both.
export TZ="${TZ:-UTC}"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrum-mac.XXXXXX")"
# The volumes and the server's restore folder on the memory file system, which holds
# resource forks of up to 64 KiB as attributes (ext4 about 4 KB).
shm="$(mktemp -d /dev/shm/kestrum-mac.XXXXXX)"
chmod 755 "$work"
state="$work/macstate"
mkdir -p "$work/set" "$shm/Back" "$state"
"$build/bin/treegen" --mac "$shm/HD" --files "$files" --mib "$mib"
# A resource fork of 60 KiB, and a name longer than a Mac name holds.
: >"$shm/HD/Big fork"
setfattr -n user.AFP_Resource -v "0x$(head -c 61440 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" "$shm/HD/Big fork"
long="$(printf 'L%.0s' $(seq 36)).txt"
echo "a name the Mac cannot hold" >"$shm/HD/$long"
echo "made the Mac volume $shm/HD (the startup volume: it has boot blocks; shared)"

mac=("$build/bin/macclientd" --state "$state")
kestrum=("$build/bin/kestrum" --settings "$work/settings")
client_key="$("${mac[@]}" --id | head -n1)"
server_key="$("${kestrum[@]}" --id | head -n1)"
"${mac[@]}" --pair "$server_key" >/dev/null
echo "paired: the Mac client pins the server's key $server_key"

start_daemon macclientd "$work/macclientd.out" "$work/macclientd.log" "${mac[@]}" --listen 127.0.0.2:0 --name sample-mac --volume "HD=$shm/HD,startup,shared" \
  --volume "Back=$shm/Back"
port="$daemon_port"
echo "started macclientd (pid $daemon_pid) on 127.0.0.2 port $port, certificate $client_key"

cat >"$work/seed.txt" <<EOF
set name = Mac sample
set file = $work/set/Mac sample.kbf
backup name = Back up Mac
restore name = Restore Mac to server
restore folder = $shm/restored
documents = $work/documents
client name = sample-mac
client address = 127.0.0.2:$port
client key = $client_key
client volume = HD
client restore name = Restore Mac
client restore volume = Back
EOF
"${kestrum[@]}" --seed "$work/seed.txt"
echo "seeded the set, the Mac station and the scripts from $work/seed.txt"
"${kestrum[@]}" --run "$work/documents/Back up Mac.krun"
echo "backed up the volume HD with its state (boot blocks, privileges) and verified it"
"${kestrum[@]}" --run "$work/documents/Mac sample verify.krun"
"${kestrum[@]}" --run "$work/documents/Restore Mac.krun"
echo "restored onto the client into $shm/Back/Mac sample"
"${kestrum[@]}" --run "$work/documents/Restore Mac to server.krun"
echo "restored into the server folder $shm/restored/Mac sample"

# On the client the restore may clear icon locations and Finder flag bits 0 and 8;
# its creation dates, lock bits and privileges are compared too.
status=0
echo "compare onto the client:"
"$build/bin/treecmp" "$shm/HD" "$shm/Back/Mac sample" --mac --mac-client --mac-no-location --mac-no-flag-bits \
  || status=$?
echo "compare in the server folder:"
"$build/bin/treecmp" "$shm/HD" "$shm/restored/Mac sample" --mac || status=$?
stop_daemon
iconv -f UTF-16LE -t UTF-8 "$work/settings/run.log" >"$work/run-log.txt" || true
echo "storage set:      $work/set/Mac sample.kbf"
echo "run log:          $work/settings/run.log (as UTF-8 text: $work/run-log.txt)"
echo "macclientd's log: $work/macclientd.log"
echo "restored:         $shm/Back/Mac sample and $shm/restored/Mac sample (remove $shm when done)"
[ "$status" -eq 0 ] && echo "both restores match the volume" || echo "a restore differs from the volume"
exit "$status"
