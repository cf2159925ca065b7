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
# The same tests once more built with AddressSanitizer and UndefinedBehaviorSanitizer: card
# data is hostile input, and an overread must fail the run.
asan=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan" -DVELA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$asan" -j "$(nproc)" >/dev/null
(cd "$asan" && ctest -j "$(nproc)" --output-on-failure --timeout 600) || status=1
# The tests that start threads (module lifecycle, reader monitor, slot manager and its slot events)
# once more built with ThreadSanitizer; any report fails them.
tsan=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -DVELA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target threaded_tests module_tests p11vela3morvel p11vela3dova >/dev/null
threaded='^module_lifecycle$|^SlotManager|Stress'
(cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest -j "$(nproc)" --output-on-failure --timeout 600 \
  --no-tests=error -R "$threaded") || status=1
(cd "$build" && ctest -j "$(nproc)" --output-on-failure --timeout 600) || status=1
exit $status
