#!/bin/bash
# Installs what is missing, builds, and runs every test (unit, module, end-to-end, fuzz smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
status=0
failed=()
# Runs one stage; a failure is remembered (with CTest's list of failed tests) and named again at
# the very end, since only the tail of a long run may be seen.
stage() {
  local name=$1; shift
  local out
  out=$(mktemp)
  if ! "$@" 2>&1 | tee "$out"; then
    status=1
    failed+=("$name")
    sed -n '/^The following tests FAILED:/,$p' "$out" | sed 's/^/    /' >> "$summary"
  fi
  rm -f "$out"
}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# A short run of each card-data fuzzer first, so that CTest's summary closes the output.
if [ -x tools/fuzz.sh ]; then
  stage "fuzzers" tools/fuzz.sh --brief
fi
# The same tests once more built with AddressSanitizer and UndefinedBehaviorSanitizer: card
# data is hostile input, and an overread must fail the run.
asan=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan" -DVELA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$asan" -j "$(nproc)" >/dev/null
stage "ASan/UBSan tests" ctest --test-dir "$asan" -j "$(nproc)" --output-on-failure --timeout 600
# The tests that start threads (module lifecycle, reader monitor, slot manager and its slot events)
# once more built with ThreadSanitizer; any report fails them.
tsan=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -DVELA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target threaded_tests module_tests p11vela3morvel p11vela3dova >/dev/null
threaded='^module_lifecycle$|^SlotManager|Stress'
stage "TSan tests" env TSAN_OPTIONS="halt_on_error=1 exitcode=66" ctest --test-dir "$tsan" -j "$(nproc)" \
  --output-on-failure --timeout 600 --no-tests=error -R "$threaded"
stage "tests" ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
if [ $status -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  cat "$summary"
fi
exit $status
