#!/bin/bash
# Builds the libFuzzer targets in build-fuzz/ and runs each of them.
#   tools/fuzz.sh --brief          a bounded number of runs per target (for tests)
#   tools/fuzz.sh --long SECONDS   each target for that many seconds
# Seed corpora are made here at run time from freshly generated certificates.
set -euo pipefail

mode=${1:---brief}
seconds=${2:-60}
case "$mode" in
  --brief) limit=(-runs=20000) ;;
  --long) limit=(-max_total_time="$seconds") ;;
  *) echo "usage: $0 --brief | --long SECONDS" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVELA_FUZZ=ON -DVELA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
make -C "$build" -j"$(nproc)" fuzz_asn1 fuzz_x509 fuzz_keytemplate fuzz_descriptors >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds="$work/seeds"
mkdir -p "$seeds/x509" "$seeds/asn1" "$seeds/keytemplate" "$seeds/descriptors"
(
  cd "$work"
  printf '[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Fuzz seed\n[ski]\nsubjectKeyIdentifier=hash\n' > c.cnf
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ec.pem 2>/dev/null
  openssl req -x509 -key rsa.pem -config c.cnf -extensions ski -days 30 -outform DER -out seeds/x509/rsa.der
  openssl req -x509 -key ec.pem -config c.cnf -extensions ski -days 20000 -outform DER -out seeds/x509/ec.der
  cp seeds/x509/*.der seeds/asn1/
  # A 7F49 template with every element, and the length byte the target reads at the end.
  printf '\x7f\x49\x17\x06\x01\x2a\x81\x01\x11\x82\x01\x22\x83\x01\x33\x84\x01\x44\x85\x01\x55\x86\x03\x04\xaa\xbb\x1a' \
    > seeds/keytemplate/full
  cp seeds/keytemplate/full seeds/asn1/
  # A key, a certificate and a curve descriptor record, and a data-object file (first byte: which).
  printf '\x00\xb6\x09\x80\x01\x02\x83\x01\x03\x84\x01\x83\x7f\x49\x03\x90\x01\x0d\xa3\x04\x81\x02\x0f\x01\x0c\x03Sig' \
    > seeds/descriptors/key
  printf '\x01\xb8\x03\x83\x01\x05\xa3\x04\x81\x02\xc0\x05\x0c\x04Cert' > seeds/descriptors/cert
  printf '\x02\x90\x01\x0c\x06\x07\x2a\x86\x48\xce\x3d\x02\x01' > seeds/descriptors/curve
  printf '\x03\x07\x03abc\x02app\x02\x2a\x03value' > seeds/descriptors/data
)

status=0
for target in asn1 x509 keytemplate descriptors; do
  corpus="$work/corpus-$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target ${limit[*]}"
  if ! "$build/fuzz/fuzz_$target" "${limit[@]}" -max_len=4096 -artifact_prefix="$build/crash-$target-" \
      "$corpus" "$seeds/$target" > "$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log"
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$work/$target.log" || tail -1 "$work/$target.log"
  fi
done
exit $status
