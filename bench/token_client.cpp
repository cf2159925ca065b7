/*
 * Wraps the PKCS#11 calls made around the measured ones, calling through the function list given
 * at construction. Every call goes through check, which turns any result other than CKR_OK into a
 * CallFailed exception that carries the call's name and its code in hex. Slot listing and
 * attribute reads use the standard two-call pattern: the first call asks for a size, the second
 * fills a buffer of that size.
 */
#include "bench/token_client.h"

#include <cstdio>

namespace bench {

namespace {

std::string describe(const std::string& call, CK_RV rv) {
  char code[16];
  // Formats the result code in hex: rv 7 gives "C_Login returned 0x7".
  std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(rv));
  return call + " returned " + code;
}

}  // namespace

CallFailed::CallFailed(const std::string& call, CK_RV rv) : std::runtime_error(describe(call, rv)) {}

void check(const char* call, CK_RV rv) {
  if (rv != CKR_OK) throw CallFailed(call, rv);
}

void TokenClient::initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  check("C_Initialize", p11_->C_Initialize(&args));
}

void TokenClient::finalize() { check("C_Finalize", p11_->C_Finalize(nullptr)); }

CK_SLOT_ID TokenClient::firstSlotWithToken() {
  CK_ULONG count = 0;
  // The first call only counts the slots with a token. The second call fills the vector and may
  // lower count, so the emptiness test uses the count from the second call.
  check("C_GetSlotList", p11_->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> slots(count);
  check("C_GetSlotList", p11_->C_GetSlotList(CK_TRUE, slots.data(), &count));
  if (count == 0) throw std::runtime_error("no slot holds a token");
  return slots[0];
}

CK_SESSION_HANDLE TokenClient::openSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  check("C_OpenSession", p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  return session;
}

void TokenClient::login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin) {
  // C_Login takes a non-const pointer, so a copy of the PIN is passed in place of the caller's
  // string.
  std::string copy = pin;
  check("C_Login", p11_->C_Login(session, who, reinterpret_cast<CK_UTF8CHAR*>(&copy[0]), copy.size()));
}

std::vector<CK_OBJECT_HANDLE> TokenClient::find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl) {
  // An empty template is passed as nullptr with length 0, which matches every object the session
  // can see.
  check("C_FindObjectsInit", p11_->C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()));
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[16];
  CK_ULONG n = 0;
  // Fetches in batches of 16 until a call returns none. If any call throws, C_FindObjectsFinal is
  // not reached.
  do {
    check("C_FindObjects", p11_->C_FindObjects(session, batch, 16, &n));
    found.insert(found.end(), batch, batch + n);
  } while (n > 0);
  check("C_FindObjectsFinal", p11_->C_FindObjectsFinal(session));
  return found;
}

CK_OBJECT_HANDLE TokenClient::findLabelled(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                           const std::string& label) {
  std::string text = label;
  std::vector<CK_OBJECT_HANDLE> found =
      find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_LABEL, &text[0], text.size()}});
  // Both zero matches and several matches throw.
  if (found.size() != 1) throw std::runtime_error("no single object labelled \"" + label + "\"");
  return found[0];
}

Bytes TokenClient::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  check("C_GetAttributeValue", p11_->C_GetAttributeValue(session, object, &a, 1));
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  // The second call may report a shorter length than the first, so the vector is trimmed to it.
  check("C_GetAttributeValue", p11_->C_GetAttributeValue(session, object, &a, 1));
  value.resize(a.ulValueLen);
  return value;
}

}  // namespace bench
