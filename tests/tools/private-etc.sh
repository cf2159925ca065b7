#!/bin/bash
# Runs a command in a private mount namespace whose /etc is a writable overlay,
# so tests can write /etc/pkcs11_vela3.conf without touching the machine.
# Usage: private-etc.sh [--config FILE] -- command [args...]   (or without --)
# Exits 77 (skip) when it cannot build the namespace (not root, no unshare/overlay).
set -u
config=""
if [ "${1:-}" = "--config" ]; then config="$2"; shift 2; fi
[ "${1:-}" = "--" ] && shift
[ "$#" -ge 1 ] || { echo "usage: $0 [--config FILE] -- command..." >&2; exit 2; }

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "private-etc: needs root and unshare; skipping" >&2; exit 77
fi
scratch=$(mktemp -d /tmp/vela-etc.XXXXXX) || exit 77
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/upper" "$scratch/work"
[ -n "$config" ] && cp "$config" "$scratch/upper/pkcs11_vela3.conf"

unshare -m -- /bin/bash -c '
  set -e
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/work" /etc || exit 77
  shift 0
  exec "$@"
' "$scratch" "$@"
