// The module in-process over one reader of the PC/SC stand-in holding a simulated card of a
// named profile: the one fixture of the token tests (information, mechanisms, objects, search,
// sessions and logins).
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

namespace tokentest {

using simcard::Bytes;

inline const char* const kReader = "Token Reader";
// The slot of the first reader PC/SC lists.
constexpr CK_SLOT_ID kSlot = 0x1000;
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// A blank-padded text field without its padding.
inline std::string text(const CK_UTF8CHAR* field, std::size_t width) {
  std::string s(reinterpret_cast<const char*>(field), width);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// What one object shows through C_GetAttributeValue.
struct ObjectView {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = 0;
  std::string label;
  Bytes id;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simpcsc::reset();
    ASSERT_TRUE(simpcsc::addReader(kReader));
  }
  void TearDown() override {
    C_Finalize(nullptr);
    simpcsc::reset();
  }

  // A fresh card of the profile (none for "") goes in, changed by `adjust` first, and the
  // module starts without its reader monitor, so the slot changes only when a call finds the
  // reader changed.
  void start(const std::string& profile, const std::function<void(simcard::Card&)>& adjust = {}) {
    if (!profile.empty()) insert(profile, adjust);
    ASSERT_NO_FATAL_FAILURE(initialize());
    if (card) card->clearTrace();
  }
  void initialize() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
  }
  // The module ends and begins again over the card in the reader, as a later application's
  // would: its slot is built from the card alone.
  void restart() {
    C_Finalize(nullptr);
    ASSERT_NO_FATAL_FAILURE(initialize());
  }
  void insert(const std::string& profile, const std::function<void(simcard::Card&)>& adjust = {}) {
    card = std::shared_ptr<simcard::Card>(simcard::makeCard(profile));
    ASSERT_TRUE(card) << profile;
    if (adjust) adjust(*card);
    ASSERT_TRUE(simpcsc::insertCard(kReader, card));
  }
  // The slots with a token, after the module looked at the readers.
  std::vector<CK_SLOT_ID> presentSlots() {
    CK_ULONG count = 8;
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }

  CK_SESSION_HANDLE open(CK_FLAGS flags = kReadOnly, void* application = nullptr) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(kSlot, flags, application, nullptr, &h), CKR_OK);
    return h;
  }
  // A read-only session of a logged-in user on a card of the profile.
  CK_SESSION_HANDLE loggedIn(const std::string& profile) {
    start(profile);
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, CKU_USER), CKR_OK);
    return h;
  }
  // The one object of the class with this label; 0 (and a failure) when there is none or several.
  CK_OBJECT_HANDLE objectByLabel(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string& label) {
    std::vector<CK_OBJECT_HANDLE> found =
        find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    EXPECT_EQ(found.size(), 1u) << label;
    return found.size() == 1 ? found[0] : 0;
  }
  // The profile's PIN of the user or the SO.
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE who) {
    std::string pin = who == CKU_SO ? simcard::kPuk : simcard::kUserPin;
    return C_Login(h, who, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
  }
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_TOKEN_INFO tokenInfo() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
    return info;
  }

  // Every handle a search with the template finds, in the order found.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl = {}) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
    CK_OBJECT_HANDLE batch[7];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(C_FindObjects(h, batch, 7, &n), CKR_OK);
      found.insert(found.end(), batch, batch + n);
    } while (n > 0);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    return found;
  }
  std::vector<CK_OBJECT_HANDLE> findClass(CK_SESSION_HANDLE h, CK_OBJECT_CLASS objectClass) {
    return find(h, {{CKA_CLASS, &objectClass, sizeof objectClass}});
  }
  // The attribute's value; nothing when the object does not answer it.
  std::optional<Bytes> attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(h, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return std::nullopt;
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (C_GetAttributeValue(h, object, &a, 1) != CKR_OK) return std::nullopt;
    value.resize(a.ulValueLen);
    return value;
  }
  template <typename T>
  std::optional<T> scalar(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    std::optional<Bytes> value = attribute(h, object, type);
    if (!value || value->size() != sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, value->data(), sizeof out);
    return out;
  }
  ObjectView view(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    ObjectView v;
    v.handle = object;
    v.objectClass = scalar<CK_OBJECT_CLASS>(h, object, CKA_CLASS).value_or(~0UL);
    Bytes label = attribute(h, object, CKA_LABEL).value_or(Bytes());
    v.label.assign(label.begin(), label.end());
    v.id = attribute(h, object, CKA_ID).value_or(Bytes());
    return v;
  }
  std::vector<ObjectView> viewAll(CK_SESSION_HANDLE h) {
    std::vector<ObjectView> views;
    for (CK_OBJECT_HANDLE object : find(h)) views.push_back(view(h, object));
    return views;
  }

  // The card's answer to a VERIFY without data for the PIN, sent past the module: 90 00 while
  // the PIN is verified, 63Cx otherwise.
  unsigned short pinStatus(unsigned char ref) {
    simcard::Outcome out = card->transmit(Bytes{0x00, 0x20, 0x00, ref});
    if (out.response.size() < 2) return 0;
    return static_cast<unsigned short>(out.response[out.response.size() - 2] << 8 | out.response.back());
  }

  // Whether any command since the last clearTrace changed the card (CREATE FILE, UPDATE BINARY
  // and RECORD, APPEND RECORD, DELETE FILE, ACTIVATE); their INS stays in clear under secure
  // messaging.
  bool wroteToCard() const {
    static constexpr unsigned char kWrites[] = {0xE0, 0xD6, 0xDC, 0xE2, 0xE4, 0x44};
    for (const simcard::TraceEntry& e : card->trace())
      if (e.command.size() > 1 && std::count(std::begin(kWrites), std::end(kWrites), e.command[1])) return true;
    return false;
  }

  std::shared_ptr<simcard::Card> card;
};

}  // namespace tokentest
