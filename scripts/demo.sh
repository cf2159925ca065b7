#!/bin/bash
# Installs what is missing, builds both modules and shows them to OpenSC's pkcs11-tool,
# first alone, then over a private pcscd whose virtual reader holds the simulated card.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
for module in "$build"/p11vela3morvel.so "$build"/p11vela3dova.so; do
  echo "== $(basename "$module")"
  # pkcs11-tool exits 1 when it finds no slot; the library information is what counts here.
  out=$(pkcs11-tool --module "$module" --show-info 2>&1 || true)
  echo "$out"
  grep -q "^Library" <<<"$out"
done

echo "== the Morvel module over pcscd with a simulated VELA3 card in 'Virtual PCD 00 00'"
status=0
tests/tools/pcscd-harness.sh --simcard "$build/simcard/vela3-simcard" --wait-card "$build/simcard/simcard-wait-card" \
  --profile morvel -- bash -c '
    module="$0"/p11vela3morvel.so
    echo "-- slots and token"
    pkcs11-tool --module "$module" --list-slots
    echo "-- objects, after login with the simulated card'"'"'s PIN 123456"
    pkcs11-tool --module "$module" --login --pin 123456 --list-objects
    echo "-- mechanisms"
    pkcs11-tool --module "$module" --list-mechanisms' "$build" || status=$?
if [ "$status" = 77 ]; then
  echo "(the card part of the demo needs root for its private pcscd; skipped)"
  status=0
fi
exit $status
