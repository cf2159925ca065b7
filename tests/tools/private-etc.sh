#!/bin/bash
# Runs a command in a private mount namespace whose /etc is a writable overlay,
# so tests can write /etc/pkcs11_vela3.conf without touching the machine.
# Usage: private-etc.sh [--fallback] [--config FILE] [--] command [args...]
# Inside, VELA_PRIVATE_ETC=1 is set. Without root/unshare/overlay it exits 77
# (skip), or with --fallback runs the command as it is.
set -u
config=""
fallback=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --fallback) fallback=1; shift ;;
    --config) config="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ "$#" -ge 1 ] || { echo "usage: $0 [--fallback] [--config FILE] -- command..." >&2; exit 2; }

cannot() {
  if [ $fallback = 1 ]; then exec "$@"; fi
  echo "private-etc: $reason; skipping" >&2
  exit 77
}
reason="needs root and unshare"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then cannot "$@"; fi
scratch=$(mktemp -d /tmp/vela-etc.XXXXXX) || { reason="no scratch dir"; cannot "$@"; }
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/upper" "$scratch/work"
[ -n "$config" ] && cp "$config" "$scratch/upper/pkcs11_vela3.conf"

if ! unshare -m -- /bin/true 2>/dev/null; then reason="unshare -m refused"; cannot "$@"; fi
unshare -m -- /bin/bash -c '
  mount --make-rprivate / || exit 77
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/work" /etc || exit 77
  export VELA_PRIVATE_ETC=1
  exec "$@"
' "$scratch" "$@"
