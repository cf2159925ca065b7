#!/bin/bash
# Installs what is missing, builds both modules and shows them to OpenSC's pkcs11-tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
for module in "$build"/p11vela3morvel.so "$build"/p11vela3dova.so; do
  echo "== $(basename "$module")"
  pkcs11-tool --module "$module" --show-info
  pkcs11-tool --module "$module" --list-slots
done
