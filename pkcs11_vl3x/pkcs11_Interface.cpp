// The exported cryptoki functions: each one forwards to the slot manager through ApiCall,
// declaring its trace and its argument checks once.
#include <mutex>

#include <p11-kit/pkcs11.h>

#include "pkcs11_vl3x/apiGuard.h"
#include "pkcs11_vl3x/cardInfo.h"
#include "pkcs11_vl3x/moduleLifecycle.h"
#include "pkcs11_vl3x/readConfig.h"

// extern "C" keeps each exported name unmangled, so a loader finds C_Initialize and the rest by
// their cryptoki names; default visibility exports them even when the build hides symbols by
// default.
#define CK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Session calls: refresh first, and a removed card invalidates the session.
constexpr unsigned kSessionCall = kRefresh | kReset;
// Cuts a CK_ULONG to unsigned so it fits the %08X format; where CK_ULONG is 64 bits, only the low
// half is logged. For example, a session handle whose number went into the upper 32 bits, such as
// 0x100000002, logs as 00000002.
[[maybe_unused]] unsigned hex32(CK_ULONG value) { return static_cast<unsigned>(value); }
}  // namespace

// ---- life of the module ----

CK_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // The lambda ignores its CK_RV argument: no argument checks are declared, and pInitArgs goes
  // unchanged to moduleLifecycle::initialize, which alone decides its result.
  return ApiCall(__func__).unlocked([&](CK_RV) { return moduleLifecycle::initialize(pInitArgs); });
}

// The configuration is cleaned up only after a successful finalize, so a failed C_Finalize keeps
// it for later calls.
CK_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  // Runs unlocked, like C_Initialize, and hands pReserved to moduleLifecycle::finalize.
  CK_RV rv = ApiCall(__func__).unlocked([&](CK_RV) { return moduleLifecycle::finalize(pReserved); });
  // The configuration goes last: the leaving line above still reached the log.
  if (rv == CKR_OK) readConfig::cleanUp();
  // Returns the finalize result even when cleanUp ran.
  return rv;
}

// Goes through unlocked and checks initialization itself under an ApiTicket, rather than going
// through run.
CK_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return ApiCall(__func__).required(pInfo).unlocked([&](CK_RV check) {
    ApiTicket ticket;  // the manager stays while the ticket is held
    // The manager pointer is loaded only after the ticket is taken, so it cannot be torn down
    // between this load and its use below.
    objectManager* manager = globalSlotManager.load();
    // Every sign of a missing module answers CKR_CRYPTOKI_NOT_INITIALIZED: a refused ticket, a
    // finalized module, no mutex creator, or no manager.
    if (!ticket.admitted() || bIsFinalized || CreateMutexP11.load() == nullptr || manager == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The argument check comes second, so on an uninitialized module a null pInfo still yields
    // CKR_CRYPTOKI_NOT_INITIALIZED rather than the check's code.
    if (check != CKR_OK) return check;
    // Fills pInfo only once both tests have passed.
    manager->getMyInfo(pInfo);
    return CKR_OK;
  });
}

// Declared here because CFunctionList below takes this function's address before its definition at
// the end of the file.
CK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

// ---- slots and tokens ----

CK_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  // Only a CK_BBOOL of exactly 1 asks for slots with a token. A value of 2 compares unequal to 1
  // and so lists every slot.
  return ApiCall(__func__).required(pulCount).run(
      [&](objectManager& m) { return m.getSlotList(pSlotList, pulCount, tokenPresent == 1); });
}

// A null pInfo is checked with CKR_ATTRIBUTE_VALUE_INVALID passed to required, where most calls
// pass no code.
CK_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  // The second lambda given to run receives the manager's result and writes the trace.
  return ApiCall(__func__)
      .required(pInfo, CKR_ATTRIBUTE_VALUE_INVALID)
      .run([&](objectManager& m) { return m.C_GetSlotInfo(slotID, pInfo); },
           [&](CK_RV rv) {
             // The precision limits %.64s and %.32s stop at the widths of slotDescription and
             // manufacturerID. These cryptoki fields are blank-padded and carry no terminating
             // NUL.
             if (rv == CKR_OK)
               LOG("Slot %d: %.64s,%.32s", static_cast<int>(slotID), reinterpret_cast<char*>(pInfo->slotDescription),
                   reinterpret_cast<char*>(pInfo->manufacturerID));
           });
}

// ApiCall is built as a named object so that an extra line can be logged for a null pInfo before
// the chain runs.
CK_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  ApiCall call(__func__);
  // The extra line is written only when pInfo is null, naming the slot that was asked for.
  if (pInfo == nullptr) call.line("TokenInfo Object is NULL (%d)", slotID);
  // As in C_GetSlotInfo, a missing pInfo is checked with CKR_ATTRIBUTE_VALUE_INVALID.
  return call.required(pInfo, CKR_ATTRIBUTE_VALUE_INVALID)
      .run([&](objectManager& m) { return m.C_GetTokenInfo(slotID, pInfo); },
           [&](CK_RV rv) {
             // pInfo is read only after success, because a failed call may leave it unfilled.
             if (rv != CKR_OK) return;
             // Logs session counts as current(max) pairs; each CK_ULONG is cast to int for %d.
             LOG("Slot %d: Flags %d|RO Sessions %d(%d)|RW Sessions %d(%d)", static_cast<int>(slotID),
                 static_cast<int>(pInfo->flags), static_cast<int>(pInfo->ulSessionCount),
                 static_cast<int>(pInfo->ulMaxSessionCount), static_cast<int>(pInfo->ulRwSessionCount),
                 static_cast<int>(pInfo->ulMaxRwSessionCount));
             // Logs memory in the same free(total) form, public first and then private.
             LOG("Slot %d: Flags %d|Public Memory %d(%d)|Private Memory %d(%d)", static_cast<int>(slotID),
                 static_cast<int>(pInfo->flags), static_cast<int>(pInfo->ulFreePublicMemory),
                 static_cast<int>(pInfo->ulTotalPublicMemory), static_cast<int>(pInfo->ulFreePrivateMemory),
                 static_cast<int>(pInfo->ulTotalPrivateMemory));
           });
}

// Mechanism queries pass kNoRefresh, while session calls pass kRefresh | kReset.
CK_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  // pulCount is required, but pMechanismList may be null; getMechanismList receives both.
  return ApiCall(__func__, kNoRefresh).required(pulCount).run([&](objectManager& m) {
    return m.getMechanismList(slotID, pMechanismList, pulCount);
  });
}

// Like C_GetMechanismList, this passes kNoRefresh; only pInfo is required.
CK_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  // The mechanism type goes to the manager unchecked here.
  return ApiCall(__func__, kNoRefresh).required(pInfo).run([&](objectManager& m) {
    return m.getMechanismInfo(slotID, type, pInfo);
  });
}

// All parameters are unnamed, and no slot or argument is checked before the call is refused.
CK_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  // Only the trace is written before the not-supported answer.
  return ApiCall(__func__).notSupported();
}

// The session check uses onSession(hSession), where the other session calls use session(hSession).
CK_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // input pairs pPin with ulPinLen, so a pointer and its length are checked together.
  return ApiCall(__func__, kSessionCall).onSession(hSession).input(pPin, ulPinLen).run([&](objectManager& m) {
    return m.InitPin(hSession, pPin, ulPinLen);
  });
}

// Both the old PIN and the new PIN are declared as pointer-and-length pairs.
CK_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  // The old PIN is checked before the new one, in the order the chain lists them.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pOldPin, ulOldLen)
      .input(pNewPin, ulNewLen)
      .run([&](objectManager& m) { return m.SetPin(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

// ---- sessions ----

CK_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                              CK_SESSION_HANDLE_PTR phSession) {
  // The application pointer is traced as a number through field.
  return ApiCall(__func__)
      .field("Application", reinterpret_cast<CK_ULONG>(pApplication))
      .required(phSession)
      .run([&](objectManager& m) { return m.C_OpenSession(slotID, flags, pApplication, Notify, phSession); },
           [&](CK_RV rv) {
             // Logs handle 0 when opening fails, because *phSession is read only on CKR_OK.
             LOG("Session Flags: 0x%08X, Session Handle: 0x%08X", hex32(flags), hex32(rv == CKR_OK ? *phSession : 0));
           });
}

// Uses kReset without kRefresh, so the card is not refreshed before the session closes.
CK_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  // The session check runs first, and closeSession then drops the session's record from its slot.
  return ApiCall(__func__, kReset).session(hSession).run([&](objectManager& m) { return m.closeSession(hSession); });
}

// Takes a slot ID, not a session, so no session check is declared, and kNoRefresh is passed.
CK_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  // closeAllSessions receives the slot ID as given.
  return ApiCall(__func__, kNoRefresh).run([&](objectManager& m) { return m.closeAllSessions(slotID); });
}

// Uses kReset alone, like C_CloseSession and C_Logout.
CK_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  // Both the session and pInfo are checked before getSessionInfo runs.
  return ApiCall(__func__, kReset)
      .session(hSession)
      .required(pInfo)
      .run([&](objectManager& m) { return m.getSessionInfo(hSession, pInfo); },
           [&](CK_RV rv) {
             // Slot, flags and state are logged only after success, through hex32.
             if (rv == CKR_OK)
               LOG("Session Slot: 0x%08X, Session Flags: 0x%08X, Session State: 0x%08X", hex32(pInfo->slotID),
                   hex32(pInfo->flags), hex32(pInfo->state));
           });
}

// The session is still checked before the call is refused, so the trace names it.
CK_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  // The buffer and length parameters are unnamed and never read.
  return ApiCall(__func__).session(hSession).notSupported();
}

// Like C_GetOperationState, this checks the session and then refuses; the state buffer and key
// handles are never read.
CK_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                    CK_OBJECT_HANDLE) {
  // The session trace comes before the not-supported answer.
  return ApiCall(__func__).session(hSession).notSupported();
}

// Every user type, including context-specific logins, goes to the manager's Login unchanged.
CK_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // The PIN pointer is checked together with its length before Login runs.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pPin, ulPinLen).run([&](objectManager& m) {
    return m.Login(hSession, userType, pPin, ulPinLen);
  });
}

// Logout takes no arguments beyond the session, so only the session check is declared.
CK_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  // Uses kReset and not kRefresh, like C_CloseSession.
  return ApiCall(__func__, kReset).session(hSession).run([&](objectManager& m) { return m.Logout(hSession); });
}

// ---- objects ----

CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject) {
  // The template is traced and checked through attributes, and phObject must be non-null.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .attributes(pTemplate, ulCount)
      .required(phObject)
      .run([&](objectManager& m) { return m.C_CreateObject(hSession, pTemplate, ulCount, phObject); },
           [&](CK_RV rv) { LOG("[RV] New Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phObject : 0)); });
}

// The source object handle is traced; the template lists the attributes meant to differ in the
// copy.
CK_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  // The new handle is logged as 0 unless the copy succeeded.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Object Handle", hObject)
      .attributes(pTemplate, ulCount)
      .required(phNewObject)
      .run([&](objectManager& m) { return m.C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); },
           [&](CK_RV rv) { LOG("[RV] New Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phNewObject : 0)); });
}

// The object handle is traced before the manager destroys it.
CK_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  // C_DestroyObject goes through the same session chain as the other object calls.
  return ApiCall(__func__, kSessionCall).session(hSession).field("Object Handle", hObject).run([&](objectManager& m) {
    return m.C_DestroyObject(hSession, hObject);
  });
}

// pulSize is required, and the object handle is only traced.
CK_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  // The size comes from GetObjectSize; the call itself does no computing here.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Object Handle", hObject)
      .required(pulSize)
      .run([&](objectManager& m) { return m.GetObjectSize(hSession, hObject, pulSize); });
}

// A CKA_VALUE is shown only for objects known to be public.
[[maybe_unused]] static TemplateValue valueKindOf(objectManager& m, CK_SESSION_HANDLE hSession,
                                                  CK_OBJECT_HANDLE hObject) {
  // Any object the manager cannot show to be public is traced as Secret, so only public objects
  // have their CKA_VALUE shown.
  return m.objectValueIsPublic(hSession, hObject) ? TemplateValue::Public : TemplateValue::Secret;
}

// The template goes through input rather than attributes, so its values are traced inside run,
// where the manager can be asked about the object.
CK_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // The object handle is traced as a field before the call.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Object Handle", hObject)
      .input(pTemplate, ulCount)
      .run([&](objectManager& m) {
        // The result is held in rv so that the template can be logged before returning.
        CK_RV rv = m.GetAttribute(hSession, hObject, pTemplate, ulCount);
        // Logged after GetAttribute, so the trace shows the lengths and values the manager filled
        // in.
        LOG_TEMPLATE(pTemplate, ulCount, valueKindOf(m, hSession, hObject));
        // rv is returned unchanged, whatever the logging did.
        return rv;
      });
}

// Mirrors C_GetAttributeValue, but the trace comes first.
CK_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // The object handle is traced; the template is checked through input.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Object Handle", hObject)
      .input(pTemplate, ulCount)
      .run([&](objectManager& m) {
        // Logged before SetAttribute, so the trace shows the values the caller asked to write.
        LOG_TEMPLATE(pTemplate, ulCount, valueKindOf(m, hSession, hObject));
        // The manager's result is returned directly.
        return m.SetAttribute(hSession, hObject, pTemplate, ulCount);
      });
}

// The search template is traced and checked through attributes before FindObjectsInit starts the
// session's find cursor.
CK_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // The cursor lives in the session; FindObjects reads it and FindObjectsFinal releases it.
  return ApiCall(__func__, kSessionCall).session(hSession).attributes(pTemplate, ulCount).run([&](objectManager& m) {
    return m.FindObjectsInit(hSession, pTemplate, ulCount);
  });
}

// The maximum count is traced, and phObject is checked against it as a pointer-and-length pair.
CK_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount) {
  // pulObjectCount is required, because the manager writes the returned count there.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Max Count", ulMaxObjectCount)
      .required(pulObjectCount)
      .input(phObject, ulMaxObjectCount)
      .run([&](objectManager& m) { return m.FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); },
           [&](CK_RV rv) {
             // On failure neither the count nor the handles are read.
             if (rv != CKR_OK) return;
             // The count is logged first, and then one line per handle.
             LOG("[RV] Object Count: 0x%08X", hex32(*pulObjectCount));
             // The loop is bounded by both the returned count and ulMaxObjectCount, so it never
             // reads past the caller's array. With a max of 4 and 4 found, it logs Object 00 to
             // 03.
             for (CK_ULONG i = 0; i < *pulObjectCount && i < ulMaxObjectCount; ++i)
               LOG("[RV] Object %.2d: %08X", static_cast<int>(i), hex32(phObject[i]));
           });
}

// The session check runs before FindObjectsFinal releases the cursor.
CK_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  // FindObjectsFinal goes through the same session chain as the other find calls.
  return ApiCall(__func__, kSessionCall).session(hSession).run([&](objectManager& m) {
    return m.FindObjectsFinal(hSession);
  });
}

// ---- encryption and decryption ----

CK_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // pMechanism is required, but unlike C_SignInit the mechanism itself is not traced.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pMechanism).run([&](objectManager& m) {
    // The key handle is forwarded without a trace.
    return m.C_EncryptInit(hSession, pMechanism, hKey);
  });
}

// Single-part encryption: the input is checked, but its bytes are not logged.
CK_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // pulEncryptedDataLen is required, while pEncryptedData may be null; both go to the manager.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pData, ulDataLen)
      .required(pulEncryptedDataLen)
      .run([&](objectManager& m) {
        // The manager fills pEncryptedData and pulEncryptedDataLen.
        return m.C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
      });
}

// The plaintext part is traced only as a secret of a given length, never as bytes.
CK_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  // The traced length is 0 when pPart is null, so no length is claimed for a missing buffer.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .secret("Input: %s", "plaintext", pPart != nullptr ? ulPartLen : 0)
      .input(pPart, ulPartLen)
      .required(pulEncryptedPartLen)
      .run([&](objectManager& m) {
             // The manager writes the encrypted part and its length.
             return m.C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
           },
           [&](CK_RV rv) {
             // The output bytes are logged only when there is an output buffer. With a null
             // buffer, *pulEncryptedPartLen is the only thing written.
             if (rv == CKR_OK && pEncryptedPart != nullptr)
               LOG_BYTES("Output: %s", pEncryptedPart, *pulEncryptedPartLen);
           });
}

// pulLastEncryptedPartLen is required before C_EncryptFinal ends the operation.
CK_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
  // pLastEncryptedPart may be null and goes to the manager as given.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pulLastEncryptedPartLen).run([&](objectManager& m) {
    return m.C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

// Has the same shape as C_EncryptInit: the session and mechanism are checked, and the key is
// forwarded.
CK_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // The mechanism and key go to C_DecryptInit unchanged.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pMechanism).run([&](objectManager& m) {
    return m.C_DecryptInit(hSession, pMechanism, hKey);
  });
}

// Single-part decryption: the ciphertext is checked as a pair and not traced.
CK_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                          CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // pulDataLen is required, and pData may be null.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pEncryptedData, ulEncryptedDataLen)
      .required(pulDataLen)
      .run([&](objectManager& m) {
        // The manager writes the plaintext and its length.
        return m.C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
      });
}

// This is the reverse of C_EncryptUpdate: the ciphertext input is logged as bytes, and the
// plaintext output only as a masked secret.
CK_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  // The encrypted part is traced before it is checked as a pair.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .bytes("Input: %s", pEncryptedPart, ulEncryptedPartLen)
      .input(pEncryptedPart, ulEncryptedPartLen)
      .required(pulPartLen)
      .run([&](objectManager& m) {
             // The manager writes the plaintext part and its length.
             return m.C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
           },
           [&](CK_RV rv) {
             // The masked length is 0 when pPart is null, so a length query logs no plaintext
             // size.
             if (rv == CKR_OK) LOG_SECRET("Output: %s", "plaintext", pPart != nullptr ? *pulPartLen : 0);
           });
}

// pulLastPartLen is required; pLastPart goes to the manager as given.
CK_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  // C_DecryptFinal ends the decryption through the manager.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pulLastPartLen).run([&](objectManager& m) {
    return m.C_DecryptFinal(hSession, pLastPart, pulLastPartLen);
  });
}

// ---- digests ----

CK_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  // pMechanism is required, and no key is involved.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pMechanism).run([&](objectManager& m) {
    // Starts the digest through the manager; the data collected by C_DigestUpdate is kept in the
    // session.
    return m.C_DigestInit(hSession, pMechanism);
  });
}

// pulDigestLen is required, and pDigest may be null.
CK_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) {
  // The data is checked as a pointer-and-length pair.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pData, ulDataLen)
      .required(pulDigestLen)
      .run([&](objectManager& m) { return m.C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

// Each part is added to the session's digest data.
CK_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // C_DigestUpdate goes through the session chain, and the part is checked as a pair.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pPart, ulPartLen).run([&](objectManager& m) {
    return m.C_DigestUpdate(hSession, pPart, ulPartLen);
  });
}

// The key handle is unnamed, and the call is refused after the session check.
CK_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  // Only the session is checked before the not-supported answer.
  return ApiCall(__func__).session(hSession).notSupported();
}

// Passes kReset alone, while C_DigestInit and C_DigestUpdate pass kRefresh | kReset.
CK_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  // pulDigestLen is required before the manager computes the digest.
  return ApiCall(__func__, kReset).session(hSession).required(pulDigestLen).run([&](objectManager& m) {
    return m.C_DigestFinal(hSession, pDigest, pulDigestLen);
  });
}

// ---- signing and verification ----

CK_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // The key, the mechanism and any PSS parameters are all traced before the manager starts the
  // signature.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Key Handle", hKey)
      .mechanism(pMechanism)
      .pssParameters(pMechanism)
      .run([&](objectManager& m) { return m.C_SignInit(hSession, pMechanism, hKey); });
}

// Only the first 24 bytes of the input are traced; for a 100-byte input, bytes 0 to 23 appear.
CK_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) {
  // pulSignatureLen is required, and pSignature may be null.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .bytes("Input : %s", pData, ulDataLen < 24 ? ulDataLen : 24)
      .input(pData, ulDataLen)
      .required(pulSignatureLen)
      .run([&](objectManager& m) { return m.C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); },
           [&](CK_RV rv) {
             // The length is logged whatever result the manager returns, so a length query shows
             // the signature size.
             LOG("Output Len: 0x%08X", hex32(*pulSignatureLen));
             // The signature bytes are logged only on success with a buffer present.
             if (rv == CKR_OK && pSignature != nullptr) LOG_BYTES("Output: %s", pSignature, *pulSignatureLen);
           });
}

// The whole part is traced as bytes before the manager adds it to the session's sign data.
CK_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // C_SignUpdate goes through the session chain, and the part is checked as a pair.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .bytes("Input: %s", pPart, ulPartLen)
      .input(pPart, ulPartLen)
      .run([&](objectManager& m) { return m.C_SignUpdate(hSession, pPart, ulPartLen); });
}

// pulSignatureLen is required before the collected data is signed.
CK_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // The manager signs the data collected by the earlier updates.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .required(pulSignatureLen)
      .run([&](objectManager& m) { return m.C_SignFinal(hSession, pSignature, pulSignatureLen); },
           [&](CK_RV rv) {
             // Bytes are logged only when a signature was actually written.
             if (rv == CKR_OK && pSignature != nullptr) LOG_BYTES("Output: %s", pSignature, *pulSignatureLen);
           });
}

// pMechanism is required; no key or mechanism is traced.
CK_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // C_SignRecoverInit forwards the mechanism and key to the manager.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pMechanism).run([&](objectManager& m) {
    return m.C_SignRecoverInit(hSession, pMechanism, hKey);
  });
}

// The data is checked as a pair, and pulSignatureLen is required.
CK_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // The call goes through the same session chain as C_Sign.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pData, ulDataLen)
      .required(pulSignatureLen)
      .run([&](objectManager& m) {
        // The manager writes the signature and its length.
        return m.C_SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
      });
}

// Traces exactly what C_SignInit traces: the key, the mechanism and the PSS parameters.
CK_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // The session and the traces come before the manager starts verification.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Key Handle", hKey)
      .mechanism(pMechanism)
      .pssParameters(pMechanism)
      .run([&](objectManager& m) { return m.C_VerifyInit(hSession, pMechanism, hKey); });
}

// Both the data and the signature are traced in full, with no 24-byte cap as in C_Sign.
CK_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) {
  // Both are then checked as pointer-and-length pairs.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .bytes("DATA : %s", pData, ulDataLen)
      .bytes("Signature: %s", pSignature, ulSignatureLen)
      .input(pData, ulDataLen)
      .input(pSignature, ulSignatureLen)
      .run([&](objectManager& m) { return m.C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

// Each part is added to the session's verify data.
CK_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // C_VerifyUpdate goes through the session chain, and the part is checked as a pair.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pPart, ulPartLen).run([&](objectManager& m) {
    return m.C_VerifyUpdate(hSession, pPart, ulPartLen);
  });
}

// The signature is checked as a pair against the collected verify data.
CK_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // The manager compares the signature with the data gathered by the updates.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pSignature, ulSignatureLen).run([&](objectManager& m) {
    return m.C_VerifyFinal(hSession, pSignature, ulSignatureLen);
  });
}

// pMechanism is required, and nothing else is traced.
CK_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // C_VerifyRecoverInit forwards the mechanism and key unchanged.
  return ApiCall(__func__, kSessionCall).session(hSession).required(pMechanism).run([&](objectManager& m) {
    return m.C_VerifyRecoverInit(hSession, pMechanism, hKey);
  });
}

// The signature is checked as a pair, and pulDataLen is required.
CK_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // The call goes through the same session chain as C_Verify.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .input(pSignature, ulSignatureLen)
      .required(pulDataLen)
      .run([&](objectManager& m) {
        // The manager writes the recovered data and its length.
        return m.C_VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
      });
}

// ---- dual-function calls, key generation and wrapping ----

CK_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  // All data parameters are unnamed, and only the session is checked before refusal.
  return ApiCall(__func__).session(hSession).notSupported();
}

// Has the same shape as C_DigestEncryptUpdate.
CK_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return ApiCall(__func__).session(hSession).notSupported();
}

// Has the same shape as C_DigestEncryptUpdate.
CK_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return ApiCall(__func__).session(hSession).notSupported();
}

// Has the same shape as C_DigestEncryptUpdate.
CK_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return ApiCall(__func__).session(hSession).notSupported();
}

// The mechanism and template are never read, and the call is refused after the session check.
CK_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                              CK_OBJECT_HANDLE_PTR) {
  return ApiCall(__func__).session(hSession).notSupported();
}

// Both templates are traced and checked, and both output handle pointers are required.
CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // The public template is handled before the private one, in the order of the chain.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .mechanism(pMechanism)
      .attributes(pPublicKeyTemplate, ulPublicKeyAttributeCount)
      .attributes(pPrivateKeyTemplate, ulPrivateKeyAttributeCount)
      .required(phPublicKey)
      .required(phPrivateKey)
      .run(
          [&](objectManager& m) {
            // The manager receives every argument in cryptoki order.
            return m.C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                       pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
          },
          [&](CK_RV rv) {
            // Both handles are logged as 0 unless generation succeeded.
            LOG("Public Key Handle: 0x%08X, Private Key Handle: 0x%08X", hex32(rv == CKR_OK ? *phPublicKey : 0),
                hex32(rv == CKR_OK ? *phPrivateKey : 0));
          });
}

// All parameters after the session are unnamed, and the call is refused after the session check.
CK_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                          CK_BYTE_PTR, CK_ULONG_PTR) {
  return ApiCall(__func__).session(hSession).notSupported();
}

// Although unsupported, it traces its arguments before refusing.
CK_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR, CK_ULONG,
                            CK_OBJECT_HANDLE_PTR) {
  // The wrapped key is masked as a secret whose length is 0 when pWrappedKey is null, and the
  // mechanism is traced as 0 when pMechanism is null.
  return ApiCall(__func__)
      .session(hSession)
      .field("Unwrapping Key Handle", hUnwrappingKey)
      .field("Mechanism", pMechanism != nullptr ? pMechanism->mechanism : 0)
      .secret("Wrapped Key: %s", "wrapped key", pWrappedKey != nullptr ? ulWrappedKeyLen : 0)
      .notSupported();
}

// The base key, the mechanism, the template and the KDF parameters are traced.
CK_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  // phKey is required after the traces.
  return ApiCall(__func__, kSessionCall)
      .session(hSession)
      .field("Base Key Handle", hBaseKey)
      .mechanism(pMechanism)
      .attributes(pTemplate, ulAttributeCount)
      .kdf(pMechanism)
      .required(phKey)
      .run(
          [&](objectManager& m) {
            // The manager derives the new key from hBaseKey.
            return m.C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
          },
          [&](CK_RV rv) { LOG("[RV] New Key Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phKey : 0)); });
}

// ---- random numbers, parallel functions, events ----

CK_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  // The seed is checked as a pointer-and-length pair.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pSeed, ulSeedLen).run([&](objectManager& m) {
    // SeedRandom receives the seed as given.
    return m.SeedRandom(hSession, pSeed, ulSeedLen);
  });
}

// The output buffer is checked as a pointer-and-length pair before the manager fills it.
CK_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  // GenerateRandom writes ulRandomLen bytes into pRandomData.
  return ApiCall(__func__, kSessionCall).session(hSession).input(pRandomData, ulRandomLen).run([&](objectManager& m) {
    return m.GenerateRandom(hSession, pRandomData, ulRandomLen);
  });
}

// Both parallel-function calls check the session and then answer through notParallel.
CK_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return ApiCall(__func__).session(hSession).notParallel();
}

// Has the same shape as C_GetFunctionStatus.
CK_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return ApiCall(__func__).session(hSession).notParallel();
}

// Runs unlocked under its own ApiTicket, so a long wait for a slot event does not go through run.
CK_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  return ApiCall(__func__).required(pSlot).unlocked([&](CK_RV check) {
    // The wait may look at the readers through the manager: C_Finalize waits for it to leave.
    ApiTicket ticket;
    // The manager is loaded only when the ticket is admitted; otherwise it is left null.
    objectManager* manager = ticket.admitted() ? globalSlotManager.load() : nullptr;
    // A refused ticket or an absent manager both end in CKR_CRYPTOKI_NOT_INITIALIZED, before the
    // argument check is looked at.
    if (manager == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (check != CKR_OK) return check;
    // Passes false when CKF_DONT_BLOCK is set and true otherwise; flags of 0 ask to wait.
    return manager->waitForEvent((flags & CKF_DONT_BLOCK) == 0, pSlot);
  });
}

// ---- vendor functions outside the function list ----

CK_EXPORT CK_RV C_ResetPIN(CK_SESSION_HANDLE hSession, CK_ULONG mode, CK_BYTE_PTR pPuk, CK_ULONG ulPukLen,
                           CK_BYTE_PTR pNewPin, CK_ULONG ulNewPinLen) {
  // The default flags are used rather than kSessionCall, and mode goes to ResetPin unchanged.
  return ApiCall(__func__)
      .session(hSession)
      .input(pPuk, ulPukLen)
      .input(pNewPin, ulNewPinLen)
      .run([&](objectManager& m) { return m.ResetPin(hSession, mode, pPuk, ulPukLen, pNewPin, ulNewPinLen); });
}

// Uses the same ResetPin as C_ResetPIN, with the mode fixed at 2 and pKey in place of the PUK.
CK_EXPORT CK_RV C_ResetPINCR(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen, CK_BYTE_PTR pNewPin,
                             CK_ULONG ulNewPinLen) {
  // Both the key and the new PIN are checked as pairs.
  return ApiCall(__func__)
      .session(hSession)
      .input(pKey, ulKeyLen)
      .input(pNewPin, ulNewPinLen)
      .run([&](objectManager& m) { return m.ResetPin(hSession, 2, pKey, ulKeyLen, pNewPin, ulNewPinLen); });
}

// The old and new keys are checked as pairs, with the default flags.
CK_EXPORT CK_RV C_ChangeCRKey(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldKey, CK_ULONG ulOldKeyLen,
                              CK_BYTE_PTR pNewKey, CK_ULONG ulNewKeyLen) {
  // ChangeCRKey receives both keys as given.
  return ApiCall(__func__)
      .session(hSession)
      .input(pOldKey, ulOldKeyLen)
      .input(pNewKey, ulNewKeyLen)
      .run([&](objectManager& m) { return m.ChangeCRKey(hSession, pOldKey, ulOldKeyLen, pNewKey, ulNewKeyLen); });
}

// A null pInfo is checked with CKR_ATTRIBUTE_VALUE_INVALID, as in C_GetSlotInfo.
CK_EXPORT CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo) {
  // GetCardInfo fills the card information for the session's slot.
  return ApiCall(__func__)
      .session(hSession)
      .required(pInfo, CKR_ATTRIBUTE_VALUE_INVALID)
      .run([&](objectManager& m) { return m.GetCardInfo(hSession, pInfo); });
}

// ---- the function list: constant data, in the order of cryptoki 2.20 ----

CK_FUNCTION_LIST CFunctionList = {
    {2, 20},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
    C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
    C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
    C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
    C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

// Works without ApiCall and writes no trace, so it needs neither an initialized module nor a lock.
CK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // A null destination answers CKR_ARGUMENTS_BAD directly.
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &CFunctionList;
  // Points the caller at the file's single function table.
  return CKR_OK;
}
