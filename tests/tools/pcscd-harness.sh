#!/bin/bash
# Runs a command beside a private pcscd whose vpcd reader holds a simulated VELA3 card.
#
# Usage: pcscd-harness.sh --simcard BIN --wait-card BIN [--profile NAME] [--config FILE]
#                         [--port N] -- command [args...]
#
# Everything lives in new mount and network namespaces: /run/pcscd is a private tmpfs (so
# clients reach only this pcscd), the reader configuration is a private directory, and the
# loopback device is the namespace's own, so parallel runs never share a port. With --config
# the file is visible as /etc/pkcs11_vela3.conf through an overlay on /etc.
#
# The command sees:
#   VELA_SIM_READER   "Virtual PCD 00 00", the reader holding the card
#   VELA_SIM_READER2  "Virtual PCD 00 01", the driver's second reader (on PORT+1), empty
#   VELA_SIM_PORT     the vpcd port
#   VELA_SIM_CONTROL  the simulator's control FIFO (insert, remove, fail SW [INS], ...)
#   VELA_SIM_TRACE    the file the simulator appends its APDU trace to ("> cmd", "< reply")
# Exits with the command's status; 77 (skip) when not root or namespaces are unavailable.
set -u
simcard="" waitcard="" profile="morvel" config="" port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --simcard) simcard="$2"; shift 2 ;;
    --wait-card) waitcard="$2"; shift 2 ;;
    --profile) profile="$2"; shift 2 ;;
    --config) config="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ "$#" -ge 1 ] && [ -x "$simcard" ] && [ -x "$waitcard" ] || {
  echo "usage: $0 --simcard BIN --wait-card BIN [--profile NAME] [--config FILE] [--port N] -- command..." >&2
  exit 2
}
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v pcscd >/dev/null; then
  echo "pcscd-harness: needs root, unshare and pcscd; skipping" >&2; exit 77
fi
vpcd_driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
[ -r "$vpcd_driver" ] || { echo "pcscd-harness: $vpcd_driver missing; skipping" >&2; exit 77; }
unshare -m -n true 2>/dev/null || { echo "pcscd-harness: cannot unshare; skipping" >&2; exit 77; }

# Any port does inside a private network namespace; vary it so logs tell runs apart.
[ -n "$port" ] || port=$(( 20000 + (RANDOM % 20000) * 2 ))
scratch=$(mktemp -d /tmp/vela-pcscd.XXXXXX) || exit 77
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/reader.conf.d" "$scratch/etc-upper" "$scratch/etc-work"
cat > "$scratch/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$port
LIBPATH      $vpcd_driver
CHANNELID    $port
CONF
[ -n "$config" ] && cp "$config" "$scratch/etc-upper/pkcs11_vela3.conf"

# The inner script is passed with -c so that the command keeps the caller's standard input.
inner=$(cat <<'INNER'
scratch=$1 port=$2 simcard=$3 waitcard=$4 profile=$5 config=$6
shift 6
pcscd_pid="" sim_pid=""
stop() {
  # Only the two processes started here; each is waited for so the namespace empties.
  for pid in $sim_pid $pcscd_pid; do kill "$pid" 2>/dev/null; done
  for pid in $sim_pid $pcscd_pid; do wait "$pid" 2>/dev/null; done
}
trap stop EXIT
trap 'exit 130' INT TERM
mount --make-rprivate / || exit 77
ip link set lo up || exit 77
mkdir -p /run/pcscd && mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || exit 77
if [ -n "$config" ]; then
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc || exit 77
fi

pcscd -f ${VELA_PCSCD_DEBUG:+-d} -c "$scratch/reader.conf.d" >"$scratch/pcscd.log" 2>&1 &
pcscd_pid=$!
"$simcard" --port "$port" --profile "$profile" --control "$scratch/control" \
  --trace-file "$scratch/trace" >"$scratch/simcard.log" 2>&1 &
sim_pid=$!
if ! "$waitcard" "Virtual PCD 00 00" 15 2>"$scratch/wait.log"; then
  echo "pcscd-harness: the card did not appear" >&2
  cat "$scratch/wait.log" "$scratch/pcscd.log" "$scratch/simcard.log" >&2
  exit 1
fi
VELA_SIM_READER="Virtual PCD 00 00" VELA_SIM_READER2="Virtual PCD 00 01" VELA_SIM_PORT=$port \
  VELA_SIM_CONTROL="$scratch/control" VELA_SIM_TRACE="$scratch/trace" "$@"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
  echo "pcscd-harness: command failed ($rc); pcscd log:" >&2
  tail -n 40 "$scratch/pcscd.log" >&2
fi
exit $rc
INNER
)
unshare -m -n -- /bin/bash -c "$inner" pcscd-harness "$scratch" "$port" "$simcard" "$waitcard" "$profile" "$config" "$@"
