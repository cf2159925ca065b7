#!/bin/bash
# Each module exports exactly the cryptoki functions, the four vendor functions
# and the five reader stubs, and has no dynamic initialiser of its own.
set -u
expected="C_CancelFunction C_ChangeCRKey C_CloseAllSessions C_CloseSession C_CopyObject C_CreateObject
C_Decrypt C_DecryptDigestUpdate C_DecryptFinal C_DecryptInit C_DecryptUpdate C_DecryptVerifyUpdate
C_DeriveKey C_DestroyObject C_Digest C_DigestEncryptUpdate C_DigestFinal C_DigestInit C_DigestKey
C_DigestUpdate C_Encrypt C_EncryptFinal C_EncryptInit C_EncryptUpdate C_Finalize C_FindObjects
C_FindObjectsFinal C_FindObjectsInit C_GenerateKey C_GenerateKeyPair C_GenerateRandom C_GetAttributeValue
C_GetCardInfo C_GetFunctionList C_GetFunctionStatus C_GetInfo C_GetMechanismInfo C_GetMechanismList
C_GetObjectSize C_GetOperationState C_GetSessionInfo C_GetSlotInfo C_GetSlotList C_GetTokenInfo C_InitPIN
C_InitToken C_Initialize C_Login C_Logout C_OpenSession C_ResetPIN C_ResetPINCR C_SeedRandom
C_SetAttributeValue C_SetOperationState C_SetPIN C_Sign C_SignEncryptUpdate C_SignFinal C_SignInit
C_SignRecover C_SignRecoverInit C_SignUpdate C_UnwrapKey C_Verify C_VerifyFinal C_VerifyInit
C_VerifyRecover C_VerifyRecoverInit C_VerifyUpdate C_WaitForSlotEvent C_WrapKey
CardInit CardPresent CardReset CardStatusV1 CardTransmit"
want=$(echo $expected | tr ' ' '\n' | sort)
status=0
for module in "$@"; do
  got=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
  if [ "$got" != "$want" ]; then
    echo "FAIL $module: exported symbols differ:"; diff <(echo "$want") <(echo "$got"); status=1
  fi
  # A dynamic initialiser of the module's own would run code at load time.
  if nm "$module" | grep -q '_GLOBAL__sub_I'; then
    echo "FAIL $module: has dynamic initialisers:"; nm "$module" | grep '_GLOBAL__sub_I'; status=1
  fi
  # Only the toolchain's one start-up entry (frame_dummy) may stand in .init_array.
  hex=$(readelf -S -W "$module" | awk '$2 == ".init_array" {print $6}')
  size=$((16#${hex:-0}))
  if [ "$size" -gt 8 ]; then
    echo "FAIL $module: .init_array holds $((size / 8)) entries"; status=1
  fi
done
[ $status = 0 ] && echo "exports ok: $*"
exit $status
