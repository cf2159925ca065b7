// The PKCS#11 calls the benchmark makes around the measured ones, through a module's function
// list (linked in or loaded with dlopen). Failures throw CallFailed with the call and its result.
#pragma once

#include <p11-kit/pkcs11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/exchanges.h"

namespace bench {

struct CallFailed : std::runtime_error {
  CallFailed(const std::string& call, CK_RV rv);
};

// Throws CallFailed unless rv is CKR_OK.
void check(const char* call, CK_RV rv);

class TokenClient {
 public:
  explicit TokenClient(CK_FUNCTION_LIST* module) : p11_(module) {}
  CK_FUNCTION_LIST& p11() { return *p11_; }

  // Without the reader monitor thread, so the calling thread is the only one in the module.
  void initialize();
  void finalize();
  CK_SLOT_ID firstSlotWithToken();

  // Read-write: derived keys (session objects) can be destroyed only there.
  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot);
  void login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin);

  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl = {});
  // The one object of the class with the label.
  CK_OBJECT_HANDLE findLabelled(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string& label);
  Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

 private:
  CK_FUNCTION_LIST* p11_;
};

}  // namespace bench
