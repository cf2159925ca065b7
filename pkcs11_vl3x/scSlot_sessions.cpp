// Opening, finding and closing a slot's sessions, and the login state they share.
#include "pkcs11_vl3x/scSlot.h"

#include <algorithm>

#include "support/log.h"

CK_RV scSlot::C_OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* phSession) {
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  CK_STATE state;
  if ((flags & CKF_RW_SESSION) != 0) {
    if (!canCreateRWSession()) return CKR_SESSION_COUNT;
    state = existsSOSession(application)     ? CKS_RW_SO_FUNCTIONS
            : existsUserSession(application) ? CKS_RW_USER_FUNCTIONS
                                             : CKS_RW_PUBLIC_SESSION;
  } else {
    if (!canCreateSession()) return CKR_SESSION_COUNT;
    if (existsSOSession(application)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    state = existsUserSession(application) ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  CK_SESSION_HANDLE handle = makeSessionHandle(slotID, sessionCounter + 1);
  sessions.emplace(handle, std::make_unique<pkcs11Session>(handle, slotID, flags, state, 0, notify, application));
  ++sessionCounter;
  ++((flags & CKF_RW_SESSION) != 0 ? rwSessionCount : sessionCount);
  *phSession = handle;
  return CKR_OK;
}

pkcs11Session* scSlot::getSessionByHandle(CK_SESSION_HANDLE h) const {
  auto it = sessions.find(h);
  return it != sessions.end() ? it->second.get() : nullptr;
}

// A closed session leaves no record: the numbers handed out since the sessions were last
// dropped tell its handle from one never issued. Handles are never reused.
bool scSlot::hasSession(CK_SESSION_HANDLE h) const {
  const CK_ULONG number = sessionNumber(h);
  return number > sessionsDroppedAt && number <= sessionCounter && makeSessionHandle(slotID, number) == h;
}

pkcs11Session* scSlot::openSession(CK_SESSION_HANDLE h, CK_RV& rv) const {
  pkcs11Session* session = getSessionByHandle(h);
  rv = session != nullptr ? CKR_OK : hasSession(h) ? CKR_SESSION_CLOSED : CKR_SESSION_HANDLE_INVALID;
  return session;
}

pkcs11Session* scSlot::loggedInSession(CK_SESSION_HANDLE h, bool soToo, CK_RV& rv) const {
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return nullptr;
  if (!session->bUserLoggedIn() && !(soToo && session->bSOLoggedIn())) {
    rv = CKR_USER_NOT_LOGGED_IN;
    return nullptr;
  }
  return session;
}

bool scSlot::existsUserSession(void* application) const {
  return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
    return s.second->getApplication() == application && s.second->bUserLoggedIn();
  });
}

bool scSlot::existsSOSession(void* application) const {
  return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
    return s.second->getApplication() == application && s.second->bSOLoggedIn();
  });
}

void scSlot::loginSessions(void* application, CK_USER_TYPE userType) {
  for (const auto& [handle, session] : sessions)
    if (session->getApplication() == application) session->Login(userType);
  if (userType == CKU_USER || userType == CKU_SO) loggedInApplications.insert(application);
}

// Secret keys derived under the login go with it.
void scSlot::logoutSessions(void* application) {
  for (const auto& [handle, session] : sessions) {
    if (session->getApplication() != application) continue;
    session->Logout();
    dropDerivedKeys(handle);
  }
  loggedInApplications.erase(application);
}

CK_RV scSlot::getSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* pInfo) const {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session != nullptr) session->getSessionInfo(pInfo);
  return rv;
}

CK_RV scSlot::closeSession(CK_SESSION_HANDLE h) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  --(session->isRWSession() ? rwSessionCount : sessionCount);
  void* application = session->getApplication();
  sessions.erase(h);
  dropSessionObjects(h);
  endLoginWithoutSessions(application);
  return CKR_OK;
}

CK_RV scSlot::closeAllSessions() {
  std::vector<void*> applicationsClosed;
  for (const auto& [handle, session] : sessions) {
    dropSessionObjects(handle);
    if (std::find(applicationsClosed.begin(), applicationsClosed.end(), session->getApplication()) ==
        applicationsClosed.end())
      applicationsClosed.push_back(session->getApplication());
  }
  sessions.clear();
  sessionCount = 0;
  rwSessionCount = 0;
  for (void* application : applicationsClosed) endLoginWithoutSessions(application);
  return CKR_OK;
}

void scSlot::dropSessionObjects(CK_SESSION_HANDLE owner) {
  auto owned = [owner](const auto& entry) { return entry.owner == owner; };
  nonTokenKeys.erase(std::remove_if(nonTokenKeys.begin(), nonTokenKeys.end(), owned), nonTokenKeys.end());
  dropDerivedKeys(owner);
}

void scSlot::dropDerivedKeys(CK_SESSION_HANDLE owner) {
  auto owned = [owner](const auto& entry) { return entry.owner == owner; };
  derivedKeys.erase(std::remove_if(derivedKeys.begin(), derivedKeys.end(), owned), derivedKeys.end());
}

// A login belongs to the application's open sessions: with the last of them gone it ends, and
// the card forgets the verified PIN as it does at C_Logout, unless another application still
// uses the card. Applications in other processes cannot be seen here: the card is reset only
// while no other connection holds it, since a reset would end their logins and sessions too.
void scSlot::endLoginWithoutSessions(void* application) {
  for (const auto& [handle, session] : sessions)
    if (session->getApplication() == application) return;
  bool loggedIn = loggedInApplications.count(application) != 0;
  if (!loggedIn) return;
  logoutSessions(application);
  // Another application's open login still needs the card's PIN state.
  bool otherLogin = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) {
    return s.second->bUserLoggedIn() || s.second->bSOLoggedIn();
  });
  if (otherLogin || !mySmartCard) return;
  if (mySmartCard->ResetCardIfSoleUser() == SCARD_E_SHARING_VIOLATION)
    LOG("Card not reset: another application holds it");
}
