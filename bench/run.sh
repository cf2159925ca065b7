#!/bin/bash
# Builds what the benchmarks need and prints one table of card round trips and the module's own
# CPU time, over the in-process PC/SC stand-in and over a private pcscd with the vpcd simulator.
#
# Usage: bench/run.sh [--quick] [--commands FILE] [--build DIR] [-- Google Benchmark flags...]
#   --quick          fewer repetitions and shorter runs (a smoke run)
#   --commands FILE  also write every benchmark's card commands (last iteration) to FILE
#   --build DIR      build directory (default: build-bench)
# The pcscd part needs root (private namespaces); elsewhere it is left out and said so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-bench commands="" repetitions=5 min_time=0.1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) repetitions=3 min_time=0.01; shift ;;
    --commands) commands=$(realpath -m "$2"); shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--quick] [--commands FILE] [--build DIR] [-- benchmark flags]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_standin_morvel bench_standin_dova bench_pcscd bench_table \
  p11vela3morvel p11vela3dova vela3-simcard simcard-wait-card >/dev/null
build=$(realpath "$build")

scratch=$(mktemp -d /tmp/vela-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
results="$scratch/results.tsv"
: > "$results"
[ -n "$commands" ] && : > "$commands"
flags=(--benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" --results "$results")
[ -n "$commands" ] && flags+=(--commands "$commands")
flags+=("$@")

# A private /etc where possible, so that no configuration of this machine (a log file, say)
# changes what is measured.
private_etc="$root/tests/tools/private-etc.sh --fallback --"

echo "in-process stand-in:" >&2
for flavour in morvel dova; do
  $private_etc "$build/bench/bench_standin_$flavour" "${flags[@]}"
done

echo "pcscd:" >&2
pcscd_profiles="morvel:morvel morvel-full:morvel signature:morvel security:morvel morvel-data:morvel dova:dova"
pcscd_skipped=""
for entry in $pcscd_profiles; do
  profile=${entry%%:*} flavour=${entry##*:}
  set +e
  "$root/tests/tools/pcscd-harness.sh" --simcard "$build/simcard/vela3-simcard" \
    --wait-card "$build/simcard/simcard-wait-card" --profile "$profile" -- \
    "$build/bench/bench_pcscd" --module "$build/p11vela3$flavour.so" --profile "$profile" "${flags[@]}"
  rc=$?
  set -e
  if [ $rc = 77 ]; then pcscd_skipped="needs root, unshare, pcscd and vpcd"; break; fi
  [ $rc = 0 ] || { echo "bench_pcscd failed for $profile ($rc)" >&2; exit $rc; }
done

echo
"$build/bench/bench_table" "$results"
[ -z "$pcscd_skipped" ] || echo -e "\nThe pcscd front end was left out: it $pcscd_skipped."
