#!/bin/bash
# Builds the libFuzzer targets in build-fuzz/ and runs each of them.
#   tools/fuzz.sh --brief          a bounded number of runs per target (for tests)
#   tools/fuzz.sh --long SECONDS   each target for that many seconds
# Seed corpora are made here at run time: freshly generated certificates for the parsers, the
# answers of every simulated card profile for the module (token) targets.
set -euo pipefail

mode=${1:---brief}
seconds=${2:-60}
case "$mode" in
  --brief) ;;
  --long) ;;
  *) echo "usage: $0 --brief | --long SECONDS" >&2; exit 2 ;;
esac
targets=(asn1 x509 keytemplate descriptors sm recover token_morvel token_dova)
# Runs of one brief pass: a whole slot build and session takes milliseconds, a parser microseconds.
brief_runs() {
  case "$1" in
    token_*) echo 3000 ;;
    *) echo 20000 ;;
  esac
}

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVELA_FUZZ=ON -DVELA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
make -C "$build" -j"$(nproc)" fuzzers >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds="$work/seeds"
for target in "${targets[@]}"; do mkdir -p "$seeds/$target"; done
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
  # Protected answers (first byte: command form and answer form, see fuzz/fuzz_sm.cpp).
  printf '\x01\x90\x00data' > seeds/sm/made-by-card
  printf '\x03\x69\x82' > seeds/sm/status-only
  printf '\x11\x99\x02\x90\x00\x81\x02\x12\x34' > seeds/sm/objects
  printf '\x25\x90\x00plainblk' > seeds/sm/unpadded
  # A type-1 block under exponent 1 holding a SHA-256 DigestInfo, and a bare payload.
  printf '\x00\x00\x00\x00\x3e\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20' \
    > seeds/recover/digestinfo
  head -c 32 /dev/zero | tr '\0' '\021' >> seeds/recover/digestinfo
  printf '\x00\x00\x00\x00\x10\x01\xff\xff\x00payload-byte' > seeds/recover/payload
  # A PSS block of 48 bytes (SHA-1, no salt) ending in BC, then the message.
  { printf '\x01\x00\x00\x00\x30'; head -c 47 /dev/zero | tr '\0' '\132'; printf '\xbcmessage'; } > seeds/recover/pss
  # The curve's generator as the key, a signature of two 32-byte halves and no message.
  printf '\x03\x08\x00\x00\x40' > seeds/recover/ecdsa
  head -c 64 /dev/zero | tr '\0' '\102' >> seeds/recover/ecdsa
)
# Every profile's card through a whole session, as the module of each flavour saw it.
for flavour in morvel dova; do
  "$build/fuzz/record_token_seeds_$flavour" "$seeds/token_$flavour"
done

status=0
for target in "${targets[@]}"; do
  corpus="$work/corpus-$target"
  mkdir -p "$corpus"
  if [ "$mode" = --brief ]; then limit=(-runs="$(brief_runs "$target")"); else limit=(-max_total_time="$seconds"); fi
  # The token targets take the longest seed as their limit (a whole session's answers).
  case "$target" in token_*) size=() ;; *) size=(-max_len=4096) ;; esac
  echo "== fuzz_$target ${limit[*]}"
  if ! "$build/fuzz/fuzz_$target" "${limit[@]}" "${size[@]}" -timeout=20 -artifact_prefix="$work/crash-$target-" \
      "$corpus" "$seeds/$target" > "$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log"
    # The input that failed, in the output too: a CI run keeps nothing else.
    for artifact in "$work"/crash-"$target"-* ; do
      [ -f "$artifact" ] || continue
      cp "$artifact" "$build/"
      echo "-- $build/$(basename "$artifact") (base64):"; base64 -w 0 "$artifact"; echo
    done
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$work/$target.log" || tail -1 "$work/$target.log"
  fi
done
exit $status
