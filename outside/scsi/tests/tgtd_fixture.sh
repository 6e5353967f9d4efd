#!/usr/bin/env bash
# An iSCSI target for the transport tests: tgtd on 127.0.0.1 at a free port with
# its own control number, one target holding a tape drive (LUN 1), a changer with
# four slots of blank 64 MiB tapes and one drive (LUN 2), an optical drive (LUN 3), the changer's own
# tape drive (LUN 4, so that moving media leaves LUN 1's tape alone) and two tape drives
# of the device library's tests (LUN 6 kept blank until its test writes, LUN 7 written
# by any; LUN 5 is left to a rescan test).
#
#   tgtd_fixture.sh start DIR   makes DIR (images, log, pid) and DIR/settings/scsi.txt
#   tgtd_fixture.sh changer DIR [N MIB]
#                               as start, but the target holds the changer and its drive
#                               alone (LUNs 2 and 4), its slots' tapes made afresh: four of
#                               64 MiB, or tapes of MIB MiB in its first N slots (0 to 4)
#   tgtd_fixture.sh stop DIR    ends tgtd by its pid: SIGTERM, then SIGKILL
#
# The target is "iqn.2026-01.org.kestrum:fixture". DIR/settings/scsi.txt names it.
set -euo pipefail

target="iqn.2026-01.org.kestrum:fixture"
bound=300  # polls of 0.1 s: 30 s for a busy machine

die() { echo "tgtd_fixture: $*" >&2; exit 1; }

[ $# -eq 2 ] || [ $# -eq 4 ] || die "usage: $0 start|changer|stop DIR, or changer DIR N MIB"
op=$1
dir=$2
slots=(KST002 KST003 KST006 KST007)  # the tapes' barcodes, by slot
full=${#slots[@]}                      # the slots holding them
tapeSize=64
if [ $# -eq 4 ]; then
  [ "$op" = changer ] || die "only changer takes a count and size of tapes"
  [[ "$3" =~ ^[0-4]$ && "$4" =~ ^[1-9][0-9]*$ ]] || die "N is 0 to 4 and MIB a size in MiB"
  full=$3
  tapeSize=$4
fi

# Whether tgtd runs as pid $1 (a zombie nobody reaped has ended).
alive() {
  local stat
  [ -n "${1:-}" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(cat "/proc/$1/comm" 2>/dev/null)" = tgtd ] || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

stop() {
  [ -f "$dir/tgtd.pid" ] || return 0
  local pid
  pid=$(cat "$dir/tgtd.pid")
  if alive "$pid"; then
    # tgtd ends when its control channel shuts it down, which it allows once the
    # target is gone; SIGTERM alone does not end it.
    if [ -f "$dir/control" ]; then
      local control
      control=$(cat "$dir/control")
      tgtadm -C "$control" --lld iscsi --mode target --op delete --force --tid 1 >/dev/null 2>&1 || true
      tgtadm -C "$control" --op delete --mode system >/dev/null 2>&1 || true
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < bound; i++)); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/tgtd.pid" "$dir/control"
}

if [ "$op" = stop ]; then
  stop
  exit 0
fi
[ "$op" = start ] || [ "$op" = changer ] || die "unknown operation $op"

command -v tgtd >/dev/null || die "tgtd is not installed (tools/deps.sh installs tgt)"
command -v tgtadm >/dev/null || die "tgtadm is not installed"
command -v tgtimg >/dev/null || die "tgtimg is not installed"

stop
rm -rf "$dir"
mkdir -p "$dir/media" "$dir/settings"

# Images: the drive's own tape, the tapes for the changer's slots (named by their
# barcodes in the media folder) and the changer's backing file.
tgtimg --op new --device-type tape --barcode KST001 --size 16 --type data --file "$dir/tape.img" >/dev/null
tgtimg --op new --device-type tape --barcode KST004 --size 16 --type data --file "$dir/changer-drive.img" >/dev/null
tgtimg --op new --device-type tape --barcode KST008 --size 64 --type data --file "$dir/devices.img" >/dev/null
tgtimg --op new --device-type tape --barcode KST009 --size 16 --type data --file "$dir/devices2.img" >/dev/null
for tape in "${slots[@]:0:$full}"; do
  tgtimg --op new --device-type tape --barcode "$tape" --size "$tapeSize" --type data --file "$dir/media/$tape" >/dev/null
done
head -c 1024 /dev/zero >"$dir/changer.bin"
head -c $((4 * 1024 * 1024)) /dev/zero >"$dir/cd.iso"

used_ports() { ss -Htan 2>/dev/null | awk '{print $4}' | sed 's/.*://' | sort -u; }

# A port nobody listens on and a control number whose socket is free; tgtd is
# tried again at other numbers when it cannot bind.
started=""
for ((try = 0; try < 20; try++)); do
  port=$((20000 + RANDOM % 40000))
  used_ports | grep -qx "$port" && continue
  control=$((1000 + RANDOM % 50000))
  [ -e "/var/run/tgtd/socket.$control" ] && continue
  tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" </dev/null >"$dir/tgtd.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/tgtd.pid"
  echo "$control" >"$dir/control"
  for ((i = 0; i < bound; i++)); do
    alive "$pid" || break
    if tgtadm -C "$control" --lld iscsi --mode target --op show >/dev/null 2>&1 &&
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=yes
      break
    fi
    sleep 0.1
  done
  [ -n "$started" ] && break
  stop
done
[ -n "$started" ] || die "tgtd did not start; its log: $(cat "$dir/tgtd.log" 2>/dev/null)"
# A step that fails from here on ends the tgtd just started.
trap 'status=$?; [ "$status" -eq 0 ] || stop; exit "$status"' EXIT

adm() { tgtadm -C "$control" --lld iscsi "$@"; }
lu() { adm --mode logicalunit --tid 1 "$@"; }

adm --mode target --op new --tid 1 --targetname "$target"
[ "$op" = changer ] || lu --op new --lun 1 --device-type tape --bstype ssc --backing-store "$dir/tape.img"
lu --op new --lun 4 --device-type tape --bstype ssc --backing-store "$dir/changer-drive.img"
[ "$op" = changer ] || lu --op new --lun 6 --device-type tape --bstype ssc --backing-store "$dir/devices.img"
[ "$op" = changer ] || lu --op new --lun 7 --device-type tape --bstype ssc --backing-store "$dir/devices2.img"
lu --op new --lun 2 --device-type changer --backing-store "$dir/changer.bin"
lu --op update --lun 2 --params element_type=1,start_address=1,quantity=1
lu --op update --lun 2 --params element_type=2,start_address=16,quantity=${#slots[@]}
lu --op update --lun 2 --params element_type=4,start_address=32,quantity=1
lu --op update --lun 2 --params element_type=4,address=32,tid=1,lun=4
lu --op update --lun 2 --params media_home="$dir/media"
for ((i = 0; i < full; i++)); do
  lu --op update --lun 2 --params "element_type=2,address=$((16 + i)),barcode=${slots[$i]},sides=1"
done
[ "$op" = changer ] || lu --op new --lun 3 --device-type cd --backing-store "$dir/cd.iso"
adm --mode target --op bind --tid 1 --initiator-address ALL

echo "$target 127.0.0.1:$port" >"$dir/settings/scsi.txt"
echo "tgtd_fixture: tgtd $(cat "$dir/tgtd.pid") on 127.0.0.1:$port, control $control"
