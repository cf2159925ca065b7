#!/bin/bash
# Real PKCS#11 clients against both modules over the private pcscd of the harness:
# OpenSC's pkcs11-tool and Python's PyKCS11 see the library and one slot per vpcd reader.
# Usage (inside pcscd-harness.sh): clients_e2e.sh MORVEL_MODULE DOVA_MODULE
set -u
fail=0
check() {  # description, command output, expected fragment
  if grep -qF -- "$3" <<<"$2"; then echo "ok   $1"; else echo "FAIL $1: missing '$3' in:"; echo "$2"; fail=1; fi
}
for module in "$1" "$2"; do
  name=$(basename "$module" .so)
  flavour=Morvel; [ "$name" = p11vela3dova ] && flavour=Dova
  # The harness's card holds the Morvel application; a Dova slot reads only the Dova one.
  present="['0x1000']"; [ "$flavour" = Dova ] && present="[]"
  info=$(pkcs11-tool --module "$module" --show-info 2>&1)
  check "$name pkcs11-tool library" "$info" "VELA 3.0 PKCS#11 $flavour 1.8.0.0"
  slots=$(pkcs11-tool --module "$module" --list-slots 2>&1)
  check "$name pkcs11-tool first slot" "$slots" "Slot 0 (0x1000): ${VELA_SIM_READER:-Virtual PCD 00 00}"
  check "$name pkcs11-tool second slot" "$slots" "Slot 1 (0x1001): ${VELA_SIM_READER2:-Virtual PCD 00 01}"
  if /usr/bin/python3 -c 'import PyKCS11' 2>/dev/null; then
    py=$(/usr/bin/python3 - "$module" <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
info = lib.getInfo()
print("library:", info.libraryDescription.strip(), info.cryptokiVersion)
for slot in lib.getSlotList(tokenPresent=False):
    print("slot: 0x%x %s" % (slot, lib.getSlotInfo(slot).slotDescription.strip()))
print("present:", [hex(s) for s in lib.getSlotList(tokenPresent=True)])
PY
)
    check "$name PyKCS11 library" "$py" "library: VELA 3.0 PKCS#11 $flavour 1.8.0.0 (2, 20)"
    check "$name PyKCS11 slots" "$py" "slot: 0x1001 ${VELA_SIM_READER2:-Virtual PCD 00 01}"
    check "$name PyKCS11 token present" "$py" "present: $present"
  else
    echo "FAIL PyKCS11 is not installed for /usr/bin/python3"; fail=1
  fi
done
exit $fail
