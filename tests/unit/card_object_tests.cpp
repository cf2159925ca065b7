// The card object's response keeping, status-word mappings and BER length helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Without a reader the object stays unconnected; these tests need no card.
class CardObject : public ::testing::Test {
 protected:
  // Replies are fed through storeResponse, which splits off the last two bytes as sw and keeps the
  // rest as response data.
  SmartCard_ISO card{nullptr};
  void answer(const Bytes& reply) { ASSERT_EQ(card.storeResponse(reply.data(), reply.size()), 0); }
};

TEST_F(CardObject, StoresDataAndStatusWord) {
  answer({0x01, 0x02, 0x90, 0x00});
  EXPECT_EQ(card.responseLength, 2u);
  EXPECT_EQ(card.sw, 0x9000);
  answer({0x6A, 0x82});
  EXPECT_EQ(card.responseLength, 0u);
  EXPECT_EQ(card.sw, 0x6A82);
}

TEST_F(CardObject, RefusedRepliesLeaveNoStaleStatusWord) {
  answer({0x01, 0x90, 0x00});
  const unsigned char one[] = {0x90};
  // A single byte cannot hold a status word, so the reply is refused.
  EXPECT_NE(card.storeResponse(one, 1), 0);
  // A refusal resets sw and the length, so the earlier 0x9000 does not survive.
  EXPECT_EQ(card.sw, 0);
  EXPECT_EQ(card.responseLength, 0u);

  answer({0x01, 0x90, 0x00});
  Bytes tooLong(SmartCard_ISO::kMaxReplyData + 3, 0x55);
  EXPECT_NE(card.storeResponse(tooLong.data(), tooLong.size()), 0);
  EXPECT_EQ(card.sw, 0);
  EXPECT_EQ(card.responseLength, 0u);

  Bytes fits(SmartCard_ISO::kMaxReplyData + 2, 0x55);
  EXPECT_EQ(card.storeResponse(fits.data(), fits.size()), 0);
  // The stored reply can reach kMaxReplyData data bytes plus the two status bytes, but no more.
  EXPECT_EQ(card.responseLength, SmartCard_ISO::kMaxReplyData);
}

TEST_F(CardObject, ShortCommandIsRefusedBeforeTheReader) {
  const unsigned char apdu[] = {0x00, 0xA4, 0x00};
  // Fewer than four header bytes, or a null pointer, is refused before any reader is used.
  EXPECT_EQ(card.Command(apdu, 3), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.Command(nullptr, 5), static_cast<long>(SCARD_E_INVALID_PARAMETER));
}

struct MappingCase {
  unsigned short sw;
  // These are the expected results of Error_Verify, Error_Info and Error_Select for the same
  // status word.
  long verify, info, select;
};

TEST_F(CardObject, StatusWordMappings) {
  const long internal = SCARD_F_INTERNAL_ERROR, unsupported = SCARD_E_UNSUPPORTED_FEATURE,
             access = SCARD_E_NO_ACCESS, notFound = SCARD_E_FILE_NOT_FOUND,
             wrongPin = SCARD_W_CARD_NOT_AUTHENTICATED;
  // Among the cases, 63C2 and 63C0 count as a wrong PIN only for Verify, 6A82 is "file not found"
  // only for Select, and 6A83 is success for all three.
  const MappingCase cases[] = {
      {0x9000, 0, 0, 0},
      {0x63C2, wrongPin, 0, 0},
      {0x63C0, wrongPin, 0, 0},
      {0x6983, access, 0, 0},
      {0x6982, internal, 0, access},
      {0x6884, unsupported, unsupported, unsupported},
      {0x6581, internal, internal, internal},
      {0x6A86, internal, internal, internal},
      {0x6A82, 0, 0, notFound},
      {0x6985, internal, 0, notFound},
      {0x6700, 0, 0, internal},
      {0x69F0, internal, 0, access},
      {0x6A83, 0, 0, 0},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw));
    Bytes reply{0xAA, static_cast<unsigned char>(c.sw >> 8), static_cast<unsigned char>(c.sw)};
    answer(reply);
    EXPECT_EQ(card.Error_Verify(0), c.verify);
    // Only a wrong PIN keeps the response; every other refusal clears it.
    EXPECT_EQ(card.responseLength, (c.verify == 0 || c.verify == wrongPin) ? 1u : 0u);
    // The reply is stored again because Error_Verify can clear the response.
    answer(reply);
    EXPECT_EQ(card.Error_Info(0), c.info);
    answer(reply);
    EXPECT_EQ(card.Error_Select(0), c.select);
  }
  // A transport failure passes unchanged whatever the stored status word.
  answer({0x6A, 0x82});
  EXPECT_EQ(card.Error_Select(static_cast<long>(SCARD_E_NO_SMARTCARD)), static_cast<long>(SCARD_E_NO_SMARTCARD));
}

TEST(BerLength, Decode) {
  struct Case {
    Bytes in;
    int consumed;
    unsigned long value;
  } cases[] = {
      {{}, -1, 0},
      {{0x7F}, 1, 0x7F},
      {{0x81, 0x80, 0x00}, 2, 0x80},
      {{0x82, 0x01, 0x00}, -1, 0},  // needs four bytes
      {{0x82, 0x01, 0x00, 0x00}, 3, 0x100},
      {{0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 5, 0xFFFFFFFFUL},
      {{0x80, 0x00}, -1, 0},
      {{0x85, 0, 0, 0, 0, 0, 0}, -1, 0},
  };
  for (const Case& c : cases) {
    unsigned long value = 0;
    // The result is the number of bytes consumed, or -1. 0x81 0x80 consumes 2 bytes, while 0x80
    // and a five-byte form 0x85 are refused.
    EXPECT_EQ(SmartCard_ISO::Decode_Length(c.in.data(), c.in.size(), &value), c.consumed);
    if (c.consumed > 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(BerLength, Encode) {
  struct Case {
    unsigned long value;
    Bytes out;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x80}},
      {0x100, {0x82, 0x01, 0x00}},
      {0x10000, {0x83, 0x01, 0x00, 0x00}},
      {0xFFFFFFFFUL, {0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    unsigned char* out = nullptr;
    unsigned long len = 0;
    // Encode_Length writes the shortest form into a buffer that the caller releases with free.
    ASSERT_EQ(SmartCard_ISO::Encode_Length(c.value, &out, &len), 0);
    EXPECT_EQ(Bytes(out, out + len), c.out);
    std::free(out);
  }
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // Values above 32 bits are refused, and so is one whose low 32 bits would fit alone; out is left
  // null.
  EXPECT_EQ(SmartCard_ISO::Encode_Length(0x100000000UL, &out, &len), -1);
  EXPECT_EQ(SmartCard_ISO::Encode_Length(0x1000000FFUL, &out, &len), -1);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
