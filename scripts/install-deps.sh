#!/bin/bash
# Installs what building, the demo and the tests need (Debian 12), only what is missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libcrypto++-dev libpcsclite-dev libp11-kit-dev   # the module's dependencies
  libgtest-dev googletest                           # unit tests
  libbenchmark-dev                                  # benchmarks (bench/run.sh)
  pcscd vsmartcard-vpcd util-linux iproute2         # real PC/SC with a virtual reader, private namespaces
  libssl-dev openssl                                # the card simulator's cryptography, independent checks
  opensc python3-pykcs11                            # real PKCS#11 clients
  gnutls-bin p11-kit p11-kit-modules                # p11tool and the p11-kit proxy as clients
  libengine-pkcs11-openssl                          # OpenSSL signing through the module
  libnss3-tools                                     # NSS's certutil and modutil as clients
  clang libclang-rt-14-dev                          # fuzzers
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
