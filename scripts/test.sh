#!/bin/bash
# Installs what is missing, builds, and runs every test (unit, module, end-to-end, fuzz smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
status=0
(cd "$build" && ctest -j "$(nproc)" --output-on-failure --timeout 600) || status=1
if [ -x tools/fuzz.sh ]; then
  tools/fuzz.sh --brief || status=1
fi
exit $status
