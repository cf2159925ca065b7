#!/bin/bash
# Installs what is missing, builds, and runs every test (unit, module, end-to-end, fuzz smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
status=0
# A short run of each card-data fuzzer first, so that CTest's summary closes the output.
if [ -x tools/fuzz.sh ]; then
  tools/fuzz.sh --brief || status=1
fi
(cd "$build" && ctest -j "$(nproc)" --output-on-failure --timeout 600) || status=1
exit $status
