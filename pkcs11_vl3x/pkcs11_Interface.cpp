// The exported cryptoki functions: thin wrappers around the slot manager.
#include <cstring>
#include <mutex>

#include <p11-kit/pkcs11.h>

#include "pkcs11_vl3x/apiGuard.h"
#include "pkcs11_vl3x/cardInfo.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"

#define CK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// C_Initialize and C_Finalize never run beside each other.
std::mutex lifecycleMutex;

[[maybe_unused]] unsigned hex32(CK_ULONG value) { return static_cast<unsigned>(value); }

CK_RV notSupported(const char* name) {
  LOG_ERROR("Error Leaving %s(): %s\n", name, "CKR_FUNCTION_NOT_SUPPORTED");
  (void)name;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV notParallel(const char* name) {
  LOG_ERROR("Error Leaving %s(): %s\n", name, "CKR_FUNCTION_NOT_PARALLEL");
  (void)name;
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV leave(const char* name, CK_RV rv) {
  LOG("Leaving %s(): 0x%08X\n", name, hex32(rv));
  (void)name;
  return rv;
}

bool missing(const void* pointer) { return pointer == nullptr; }

// Which callbacks to use: the application's four when all are given and it did not
// ask for OS locking, else the module's own. Some but not all four is an error.
CK_RV chooseMutexCallbacks(const CK_C_INITIALIZE_ARGS* args, bool& mayCreateThreads) {
  mayCreateThreads = true;
  CK_CREATEMUTEX create = CreateMutexInternal;
  CK_DESTROYMUTEX destroy = DestroyMutexInternal;
  CK_LOCKMUTEX lock = LockMutexInternal;
  CK_UNLOCKMUTEX unlock = UnlockMutexInternal;
  if (args != nullptr) {
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
      create = args->CreateMutex;
      destroy = args->DestroyMutex;
      lock = args->LockMutex;
      unlock = args->UnlockMutex;
    }
    mayCreateThreads = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  }
  DestroyMutexP11 = destroy;
  LockMutexP11 = lock;
  UnlockMutexP11 = unlock;
  CreateMutexP11 = create;
  return CKR_OK;
}

void clearMutexCallbacks() {
  CreateMutexP11 = nullptr;
  DestroyMutexP11 = nullptr;
  LockMutexP11 = nullptr;
  UnlockMutexP11 = nullptr;
}

void destroyMutexes() {
  CK_DESTROYMUTEX destroy = DestroyMutexP11.load();
  for (std::atomic<void*>* m : {&objectManagerMutex, &usdMutex, &errorUpdateMutex}) {
    void* handle = m->exchange(nullptr);
    if (handle != nullptr && destroy != nullptr) destroy(handle);
  }
}

CK_RV createMutexes() {
  CK_CREATEMUTEX create = CreateMutexP11.load();
  for (std::atomic<void*>* m : {&objectManagerMutex, &errorUpdateMutex, &usdMutex}) {
    void* handle = nullptr;
    if (create(&handle) != CKR_OK || handle == nullptr) return CKR_FUNCTION_FAILED;
    *m = handle;
  }
  return CKR_OK;
}

CK_RV initialize(CK_VOID_PTR pInitArgs) {
  bIsFinalized = false;
  if (CreateMutexP11.load() != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  bool mayCreateThreads = true;
  CK_RV rv = chooseMutexCallbacks(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs), mayCreateThreads);
  if (rv != CKR_OK) return rv;
  if (createMutexes() != CKR_OK) {
    destroyMutexes();
    clearMutexCallbacks();
    return CKR_FUNCTION_FAILED;
  }
  objectManager* manager = nullptr;
  {
    CallbackLock lock(objectManagerMutex.load());
    if (!lock.locked()) {
      destroyMutexes();
      clearMutexCallbacks();
      return CKR_FUNCTION_FAILED;
    }
    try {
      manager = new objectManager;
    } catch (...) {
      manager = nullptr;
    }
    globalSlotManager = manager;
  }
  if (manager == nullptr) {
    destroyMutexes();
    clearMutexCallbacks();
    return CKR_HOST_MEMORY;
  }
  bDoDetach = false;
  // The monitor is the module's only thread; none when the application forbids threads.
  if (mayCreateThreads && readConfig::useThreading()) manager->startMonitor();
  return CKR_OK;
}

}  // namespace

CK_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  LOG_ENTER(__func__);
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  CK_RV rv;
  try {
    rv = initialize(pInitArgs);
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  return leave(__func__, rv);
}

CK_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  LOG_ENTER(__func__);
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  objectManager* manager = globalSlotManager.load();
  if (manager == nullptr || objectManagerMutex.load() == nullptr || CreateMutexP11.load() == nullptr)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Refused before anything is stopped: the module stays fully working.
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;

  manager->stopMonitor();  // sets bDoDetach, cancels PC/SC waits, joins the thread
  {
    CallbackLock lock(objectManagerMutex.load());
    globalSlotManager = nullptr;
    delete manager;
  }
  csChanged = 0;
  destroyMutexes();
  clearMutexCallbacks();
  bIsFinalized = true;
  bDoDetach = true;
  leave(__func__, CKR_OK);
  readConfig::cleanUp();
  return CKR_OK;
}

CK_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  LOG_ENTER(__func__);
  objectManager* manager = globalSlotManager.load();
  if (bIsFinalized || CreateMutexP11.load() == nullptr || manager == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (missing(pInfo)) return leave(__func__, CKR_ARGUMENTS_BAD);
  manager->getMyInfo(pInfo);
  return leave(__func__, CKR_OK);
}

CK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  LOG_ENTER(__func__);
  return lockedCall(
      __func__, Refresh::Yes, [&](objectManager& m) { return m.getSlotList(pSlotList, pulCount, tokenPresent == 1); },
      missing(pulCount) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  LOG_ENTER(__func__);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = m.C_GetSlotInfo(slotID, pInfo);
        if (rv == CKR_OK)
          LOG("Slot %d: %.64s,%.32s", static_cast<int>(slotID), reinterpret_cast<char*>(pInfo->slotDescription),
              reinterpret_cast<char*>(pInfo->manufacturerID));
        return rv;
      },
      missing(pInfo) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK);
}

CK_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  LOG_ENTER(__func__);
  if (missing(pInfo)) LOG("TokenInfo Object is NULL (%d)", static_cast<int>(slotID));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = m.C_GetTokenInfo(slotID, pInfo);
        if (rv == CKR_OK) {
          LOG("Slot %d: Flags %d|RO Sessions %d(%d)|RW Sessions %d(%d)", static_cast<int>(slotID),
              static_cast<int>(pInfo->flags), static_cast<int>(pInfo->ulSessionCount),
              static_cast<int>(pInfo->ulMaxSessionCount), static_cast<int>(pInfo->ulRwSessionCount),
              static_cast<int>(pInfo->ulMaxRwSessionCount));
          LOG("Slot %d: Flags %d|Public Memory %d(%d)|Private Memory %d(%d)", static_cast<int>(slotID),
              static_cast<int>(pInfo->flags), static_cast<int>(pInfo->ulFreePublicMemory),
              static_cast<int>(pInfo->ulTotalPublicMemory), static_cast<int>(pInfo->ulFreePrivateMemory),
              static_cast<int>(pInfo->ulTotalPrivateMemory));
        }
        return rv;
      },
      missing(pInfo) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK);
}

CK_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  LOG_ENTER(__func__);
  return lockedCall(
      __func__, Refresh::No, [&](objectManager& m) { return m.getMechanismList(slotID, pMechanismList, pulCount); },
      missing(pulCount) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  LOG_ENTER(__func__);
  return lockedCall(
      __func__, Refresh::No, [&](objectManager& m) { return m.getMechanismInfo(slotID, type, pInfo); },
      missing(pInfo) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  LOG_ENTER(__func__);
  return notSupported(__func__);
}

CK_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  LOG_ENTER(__func__);
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return resetOnRemoval(hSession, m.InitPin(hSession, pPin, ulPinLen)); });
}

CK_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes, [&](objectManager& m) {
    return resetOnRemoval(hSession, m.SetPin(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
  });
}

CK_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                              CK_SESSION_HANDLE_PTR phSession) {
  LOG_ENTER(__func__);
  LOG("Application: 0x%08X", hex32(reinterpret_cast<CK_ULONG>(pApplication)));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = m.C_OpenSession(slotID, flags, pApplication, Notify, phSession);
        LOG("Session Flags: 0x%08X, Session Handle: 0x%08X", hex32(flags), hex32(rv == CKR_OK ? *phSession : 0));
        return rv;
      },
      missing(phSession) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::No,
                    [&](objectManager& m) { return resetOnRemoval(hSession, m.closeSession(hSession)); });
}

CK_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  LOG_ENTER(__func__);
  return lockedCall(__func__, Refresh::No, [&](objectManager& m) { return m.closeAllSessions(slotID); });
}

CK_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(
      __func__, Refresh::No,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.getSessionInfo(hSession, pInfo));
        if (rv == CKR_OK)
          LOG("Session Slot: 0x%08X, Session Flags: 0x%08X, Session State: 0x%08X", hex32(pInfo->slotID),
              hex32(pInfo->flags), hex32(pInfo->state));
        return rv;
      },
      missing(pInfo) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return notSupported(__func__);
}

CK_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                    CK_OBJECT_HANDLE) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return notSupported(__func__);
}

CK_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes, [&](objectManager& m) {
    return resetOnRemoval(hSession, m.Login(hSession, userType, pPin, ulPinLen));
  });
}

CK_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::No,
                    [&](objectManager& m) { return resetOnRemoval(hSession, m.Logout(hSession)); });
}

CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_TEMPLATE(pTemplate, ulCount);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.C_CreateObject(hSession, pTemplate, ulCount, phObject));
        LOG("[RV] New Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phObject : 0));
        return rv;
      },
      missing(phObject) || (ulCount > 0 && missing(pTemplate)) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Object Handle: 0x%08X", hex32(hSession), hex32(hObject));
  LOG_TEMPLATE(pTemplate, ulCount);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject));
        LOG("[RV] New Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phNewObject : 0));
        return rv;
      },
      missing(phNewObject) || (ulCount > 0 && missing(pTemplate)) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Object Handle: 0x%08X", hex32(hSession), hex32(hObject));
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return resetOnRemoval(hSession, m.C_DestroyObject(hSession, hObject)); });
}

CK_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Object Handle: 0x%08X", hex32(hSession), hex32(hObject));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) { return resetOnRemoval(hSession, m.GetObjectSize(hSession, hObject, pulSize)); },
      missing(pulSize) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

// A CKA_VALUE is shown only for objects known to be public.
[[maybe_unused]] static TemplateValue valueKindOf(objectManager& m, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return m.objectValueIsPublic(hSession, hObject) ? TemplateValue::Public : TemplateValue::Secret;
}

CK_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Object Handle: 0x%08X", hex32(hSession), hex32(hObject));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.GetAttribute(hSession, hObject, pTemplate, ulCount));
        LOG_TEMPLATE(pTemplate, ulCount, valueKindOf(m, hSession, hObject));
        return rv;
      },
      ulCount > 0 && missing(pTemplate) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Object Handle: 0x%08X", hex32(hSession), hex32(hObject));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        LOG_TEMPLATE(pTemplate, ulCount, valueKindOf(m, hSession, hObject));
        return resetOnRemoval(hSession, m.SetAttribute(hSession, hObject, pTemplate, ulCount));
      },
      ulCount > 0 && missing(pTemplate) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_TEMPLATE(pTemplate, ulCount);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) { return resetOnRemoval(hSession, m.FindObjectsInit(hSession, pTemplate, ulCount)); },
      ulCount > 0 && missing(pTemplate) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Max Count: 0x%08X", hex32(hSession), hex32(ulMaxObjectCount));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount));
        if (rv == CKR_OK) {
          LOG("[RV] Object Count: 0x%08X", hex32(*pulObjectCount));
          for (CK_ULONG i = 0; i < *pulObjectCount && i < ulMaxObjectCount; ++i)
            LOG("[RV] Object %.2d: %08X", static_cast<int>(i), hex32(phObject[i]));
        }
        return rv;
      },
      missing(pulObjectCount) || (ulMaxObjectCount > 0 && missing(phObject)) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return resetOnRemoval(hSession, m.FindObjectsFinal(hSession)); });
}

#define SESSION_CALL(refresh, call, check)                                                       \
  LOG_ENTER(__func__);                                                                           \
  LOG("Session Handle: 0x%08X", hex32(hSession));                                                \
  return lockedCall(                                                                             \
      __func__, refresh, [&](objectManager& m) { return resetOnRemoval(hSession, m.call); }, \
      (check) ? CKR_ARGUMENTS_BAD : CKR_OK)

CK_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  SESSION_CALL(Refresh::Yes, C_EncryptInit(hSession, pMechanism, hKey), missing(pMechanism));
}

CK_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  SESSION_CALL(Refresh::Yes, C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen),
               missing(pulEncryptedDataLen));
}

CK_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_SECRET("Input: %s", "plaintext", pPart != nullptr ? ulPartLen : 0);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(
            hSession, m.C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
        if (rv == CKR_OK && pEncryptedPart != nullptr) LOG_BYTES("Output: %s", pEncryptedPart, *pulEncryptedPartLen);
        return rv;
      },
      missing(pulEncryptedPartLen) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
  SESSION_CALL(Refresh::Yes, C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen),
               missing(pulLastEncryptedPartLen));
}

CK_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  SESSION_CALL(Refresh::Yes, C_DecryptInit(hSession, pMechanism, hKey), missing(pMechanism));
}

CK_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                          CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  SESSION_CALL(Refresh::Yes, C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen),
               missing(pulDataLen));
}

CK_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_BYTES("Input: %s", pEncryptedPart, ulEncryptedPartLen);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv =
            resetOnRemoval(hSession, m.C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
        if (rv == CKR_OK) LOG_SECRET("Output: %s", "plaintext", pPart != nullptr ? *pulPartLen : 0);
        return rv;
      },
      missing(pulPartLen) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  SESSION_CALL(Refresh::Yes, C_DecryptFinal(hSession, pLastPart, pulLastPartLen), missing(pulLastPartLen));
}

CK_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  SESSION_CALL(Refresh::Yes, C_DigestInit(hSession, pMechanism), missing(pMechanism));
}

CK_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) {
  SESSION_CALL(Refresh::Yes, C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen), missing(pulDigestLen));
}

CK_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  SESSION_CALL(Refresh::Yes, C_DigestUpdate(hSession, pPart, ulPartLen), ulPartLen > 0 && missing(pPart));
}

CK_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return notSupported(__func__);
}

CK_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  SESSION_CALL(Refresh::No, C_DigestFinal(hSession, pDigest, pulDigestLen), missing(pulDigestLen));
}

static void logMechanismCall(const char* keyLabel, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                             const CK_MECHANISM* pMechanism) {
  LOG("Session Handle: 0x%08X, %s: 0x%08X, Mechanism: 0x%08X", hex32(hSession), keyLabel, hex32(hKey),
      hex32(pMechanism != nullptr ? pMechanism->mechanism : 0));
  (void)keyLabel, (void)hSession, (void)hKey, (void)pMechanism;
}

static void logPssParameters(const CK_MECHANISM* pMechanism) {
  if (pMechanism == nullptr || pMechanism->pParameter == nullptr ||
      pMechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
    return;
  CK_RSA_PKCS_PSS_PARAMS pss;
  std::memcpy(&pss, pMechanism->pParameter, sizeof pss);
  LOG("PSS Hash: 0x%08X, MGF: 0x%08X, SaltLen: 0x%08X", hex32(pss.hashAlg), hex32(pss.mgf), hex32(pss.sLen));
}

CK_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  LOG_ENTER(__func__);
  logMechanismCall("Key Handle", hSession, hKey, pMechanism);
  logPssParameters(pMechanism);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) { return resetOnRemoval(hSession, m.C_SignInit(hSession, pMechanism, hKey)); },
      missing(pMechanism) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_BYTES("Input : %s", pData, ulDataLen < 24 ? ulDataLen : 24);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen));
        LOG("Output Len: 0x%08X", hex32(*pulSignatureLen));
        if (rv == CKR_OK && pSignature != nullptr) LOG_BYTES("Output: %s", pSignature, *pulSignatureLen);
        return rv;
      },
      missing(pulSignatureLen) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_BYTES("Input: %s", pPart, ulPartLen);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) { return resetOnRemoval(hSession, m.C_SignUpdate(hSession, pPart, ulPartLen)); },
      ulPartLen > 0 && missing(pPart) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(hSession, m.C_SignFinal(hSession, pSignature, pulSignatureLen));
        if (rv == CKR_OK && pSignature != nullptr) LOG_BYTES("Output: %s", pSignature, *pulSignatureLen);
        return rv;
      },
      missing(pulSignatureLen) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  SESSION_CALL(Refresh::Yes, C_SignRecoverInit(hSession, pMechanism, hKey), missing(pMechanism));
}

CK_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  SESSION_CALL(Refresh::Yes, C_SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen),
               missing(pulSignatureLen));
}

CK_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  LOG_ENTER(__func__);
  logMechanismCall("Key Handle", hSession, hKey, pMechanism);
  logPssParameters(pMechanism);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) { return resetOnRemoval(hSession, m.C_VerifyInit(hSession, pMechanism, hKey)); },
      missing(pMechanism) ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  LOG_BYTES("DATA : %s", pData, ulDataLen);
  LOG_BYTES("Signature: %s", pSignature, ulSignatureLen);
  return lockedCall(__func__, Refresh::Yes, [&](objectManager& m) {
    return resetOnRemoval(hSession, m.C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen));
  });
}

CK_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  SESSION_CALL(Refresh::Yes, C_VerifyUpdate(hSession, pPart, ulPartLen), ulPartLen > 0 && missing(pPart));
}

CK_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  SESSION_CALL(Refresh::Yes, C_VerifyFinal(hSession, pSignature, ulSignatureLen), false);
}

CK_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  SESSION_CALL(Refresh::Yes, C_VerifyRecoverInit(hSession, pMechanism, hKey), missing(pMechanism));
}

CK_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  SESSION_CALL(Refresh::Yes, C_VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen),
               missing(pulDataLen));
}

#define NOT_SUPPORTED_WITH_SESSION(name, ...)          \
  CK_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) { \
    LOG_ENTER(__func__);                               \
    LOG("Session Handle: 0x%08X", hex32(hSession));    \
    return notSupported(__func__);                     \
  }

NOT_SUPPORTED_WITH_SESSION(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_WITH_SESSION(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_WITH_SESSION(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_WITH_SESSION(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_WITH_SESSION(C_GenerateKey, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NOT_SUPPORTED_WITH_SESSION(C_WrapKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)

CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X, Mechanism: 0x%08X", hex32(hSession),
      hex32(pMechanism != nullptr ? pMechanism->mechanism : 0));
  LOG_TEMPLATE(pPublicKeyTemplate, ulPublicKeyAttributeCount);
  LOG_TEMPLATE(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  bool bad = missing(pMechanism) || missing(phPublicKey) || missing(phPrivateKey);
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv = resetOnRemoval(
            hSession, m.C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                          pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey));
        LOG("Public Key Handle: 0x%08X, Private Key Handle: 0x%08X", hex32(rv == CKR_OK ? *phPublicKey : 0),
            hex32(rv == CKR_OK ? *phPrivateKey : 0));
        return rv;
      },
      bad ? CKR_ARGUMENTS_BAD : CKR_OK);
}

CK_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR, CK_ULONG,
                            CK_OBJECT_HANDLE_PTR) {
  LOG_ENTER(__func__);
  logMechanismCall("Unwrapping Key Handle", hSession, hUnwrappingKey, pMechanism);
  LOG_SECRET("Wrapped Key: %s", "wrapped key", pWrappedKey != nullptr ? ulWrappedKeyLen : 0);
  return notSupported(__func__);
}

CK_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  LOG_ENTER(__func__);
  logMechanismCall("Base Key Handle", hSession, hBaseKey, pMechanism);
  LOG_TEMPLATE(pTemplate, ulAttributeCount);
  if (pMechanism != nullptr && pMechanism->mechanism == CKM_ECDH1_DERIVE && pMechanism->pParameter != nullptr &&
      pMechanism->ulParameterLen >= sizeof(CK_ULONG)) {
    CK_ULONG kdf;
    std::memcpy(&kdf, pMechanism->pParameter, sizeof kdf);  // the kdf is the parameter's first field
    LOG("KDF: 0x%08X", hex32(kdf));
  }
  return lockedCall(
      __func__, Refresh::Yes,
      [&](objectManager& m) {
        CK_RV rv =
            resetOnRemoval(hSession, m.C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey));
        LOG("[RV] New Key Object Handle: 0x%08X", hex32(rv == CKR_OK ? *phKey : 0));
        return rv;
      },
      missing(pMechanism) || missing(phKey) || (ulAttributeCount > 0 && missing(pTemplate)) ? CKR_ARGUMENTS_BAD
                                                                                            : CKR_OK);
}

CK_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  SESSION_CALL(Refresh::Yes, SeedRandom(hSession, pSeed, ulSeedLen), ulSeedLen > 0 && missing(pSeed));
}

CK_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  SESSION_CALL(Refresh::Yes, GenerateRandom(hSession, pRandomData, ulRandomLen),
               ulRandomLen > 0 && missing(pRandomData));
}

CK_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return notParallel(__func__);
}

CK_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return notParallel(__func__);
}

CK_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  LOG_ENTER(__func__);
  objectManager* manager = globalSlotManager.load();
  if (manager == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (missing(pSlot)) return leave(__func__, CKR_ARGUMENTS_BAD);
  return leave(__func__, manager->waitForEvent((flags & CKF_DONT_BLOCK) == 0, pSlot));
}

// ---- vendor functions outside the function list ----

CK_EXPORT CK_RV C_ResetPIN(CK_SESSION_HANDLE hSession, CK_ULONG mode, CK_BYTE_PTR pPuk, CK_ULONG ulPukLen,
                           CK_BYTE_PTR pNewPin, CK_ULONG ulNewPinLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return m.ResetPin(hSession, mode, pPuk, ulPukLen, pNewPin, ulNewPinLen); });
}

CK_EXPORT CK_RV C_ResetPINCR(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen, CK_BYTE_PTR pNewPin,
                             CK_ULONG ulNewPinLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return m.ResetPin(hSession, 2, pKey, ulKeyLen, pNewPin, ulNewPinLen); });
}

CK_EXPORT CK_RV C_ChangeCRKey(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldKey, CK_ULONG ulOldKeyLen,
                              CK_BYTE_PTR pNewKey, CK_ULONG ulNewKeyLen) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(__func__, Refresh::Yes,
                    [&](objectManager& m) { return m.ChangeCRKey(hSession, pOldKey, ulOldKeyLen, pNewKey, ulNewKeyLen); });
}

CK_EXPORT CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo) {
  LOG_ENTER(__func__);
  LOG("Session Handle: 0x%08X", hex32(hSession));
  return lockedCall(
      __func__, Refresh::Yes, [&](objectManager& m) { return m.GetCardInfo(hSession, pInfo); },
      missing(pInfo) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK);
}

// ---- the function list ----

CK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST& f = CFunctionList;
  f.version.major = 2;
  f.version.minor = 20;
  f.C_Initialize = C_Initialize;
  f.C_Finalize = C_Finalize;
  f.C_GetInfo = C_GetInfo;
  f.C_GetFunctionList = C_GetFunctionList;
  f.C_GetSlotList = C_GetSlotList;
  f.C_GetSlotInfo = C_GetSlotInfo;
  f.C_GetTokenInfo = C_GetTokenInfo;
  f.C_GetMechanismList = C_GetMechanismList;
  f.C_GetMechanismInfo = C_GetMechanismInfo;
  f.C_InitToken = C_InitToken;
  f.C_InitPIN = C_InitPIN;
  f.C_SetPIN = C_SetPIN;
  f.C_OpenSession = C_OpenSession;
  f.C_CloseSession = C_CloseSession;
  f.C_CloseAllSessions = C_CloseAllSessions;
  f.C_GetSessionInfo = C_GetSessionInfo;
  f.C_GetOperationState = C_GetOperationState;
  f.C_SetOperationState = C_SetOperationState;
  f.C_Login = C_Login;
  f.C_Logout = C_Logout;
  f.C_CreateObject = C_CreateObject;
  f.C_CopyObject = C_CopyObject;
  f.C_DestroyObject = C_DestroyObject;
  f.C_GetObjectSize = C_GetObjectSize;
  f.C_GetAttributeValue = C_GetAttributeValue;
  f.C_SetAttributeValue = C_SetAttributeValue;
  f.C_FindObjectsInit = C_FindObjectsInit;
  f.C_FindObjects = C_FindObjects;
  f.C_FindObjectsFinal = C_FindObjectsFinal;
  f.C_EncryptInit = C_EncryptInit;
  f.C_Encrypt = C_Encrypt;
  f.C_EncryptUpdate = C_EncryptUpdate;
  f.C_EncryptFinal = C_EncryptFinal;
  f.C_DecryptInit = C_DecryptInit;
  f.C_Decrypt = C_Decrypt;
  f.C_DecryptUpdate = C_DecryptUpdate;
  f.C_DecryptFinal = C_DecryptFinal;
  f.C_DigestInit = C_DigestInit;
  f.C_Digest = C_Digest;
  f.C_DigestUpdate = C_DigestUpdate;
  f.C_DigestKey = C_DigestKey;
  f.C_DigestFinal = C_DigestFinal;
  f.C_SignInit = C_SignInit;
  f.C_Sign = C_Sign;
  f.C_SignUpdate = C_SignUpdate;
  f.C_SignFinal = C_SignFinal;
  f.C_SignRecoverInit = C_SignRecoverInit;
  f.C_SignRecover = C_SignRecover;
  f.C_VerifyInit = C_VerifyInit;
  f.C_Verify = C_Verify;
  f.C_VerifyUpdate = C_VerifyUpdate;
  f.C_VerifyFinal = C_VerifyFinal;
  f.C_VerifyRecoverInit = C_VerifyRecoverInit;
  f.C_VerifyRecover = C_VerifyRecover;
  f.C_DigestEncryptUpdate = C_DigestEncryptUpdate;
  f.C_DecryptDigestUpdate = C_DecryptDigestUpdate;
  f.C_SignEncryptUpdate = C_SignEncryptUpdate;
  f.C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
  f.C_GenerateKey = C_GenerateKey;
  f.C_GenerateKeyPair = C_GenerateKeyPair;
  f.C_WrapKey = C_WrapKey;
  f.C_UnwrapKey = C_UnwrapKey;
  f.C_DeriveKey = C_DeriveKey;
  f.C_SeedRandom = C_SeedRandom;
  f.C_GenerateRandom = C_GenerateRandom;
  f.C_GetFunctionStatus = C_GetFunctionStatus;
  f.C_CancelFunction = C_CancelFunction;
  f.C_WaitForSlotEvent = C_WaitForSlotEvent;
  *ppFunctionList = &CFunctionList;
  return CKR_OK;
}
