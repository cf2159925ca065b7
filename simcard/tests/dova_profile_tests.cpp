// The Dova profiles read through the card's plain commands: what a Dova slot reads before any
// login (EF.DIR, card number, key directory, public key, certificates, root-key information),
// the card's device-authentication key, the local PIN, and the signature-type card's eSign
// PINs as the Dova flavour uses them.
#include <gtest/gtest.h>

#include "simcard/core/dova.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/common/case_name.h"

using namespace simcard;
using simcard::test::send;
using simcard::test::status;

namespace {

struct Answer {
  Bytes data;
  std::string sw;
};

Answer transmit(Card& card, const std::string& apdu) {
  Bytes r = card.transmit(fromHex(apdu)).response;
  if (r.size() < 2) return {{}, "none"};
  return {Bytes(r.begin(), r.end() - 2), toHex(Bytes(r.end() - 2, r.end()))};
}

// The marker as a reader looks for it: 7A xx 93 02 00 01 starting anywhere from 0 to len − 7.
bool hasMarker(const Bytes& record) {
  for (size_t i = 0; i + 7 <= record.size(); ++i)
    if (record[i] == 0x7A && record[i + 2] == 0x93 && record[i + 3] == 0x02 && record[i + 4] == 0x00 &&
        record[i + 5] == 0x01)
      return true;
  return false;
}

struct ModelCase {
  std::string what;
  std::string profile;
  bool marker;
  std::vector<std::pair<uint16_t, bool>> certificates;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.what; }

class DovaModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DovaModels, KeyDirectoryAndCertificatesAsTheModelHasThem) {
  auto card = makeCard(GetParam().profile);
  ASSERT_TRUE(card);
  ASSERT_EQ(status(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "9000");
  ASSERT_EQ(status(*card, "00 A4 02 0C 02 53 49"), "9000");
  Answer record = transmit(*card, "00 B2 01 04 00");
  ASSERT_EQ(record.sw, "90 00");
  EXPECT_GT(record.data.size(), 6u);
  EXPECT_EQ(hasMarker(record.data), GetParam().marker) << toHex(record.data);
  for (const auto& [fid, present] : GetParam().certificates) {
    Bytes id;
    appendU16(id, fid);
    EXPECT_EQ(status(*card, "00 A4 02 0C 02 " + toHex(id)), present ? "9000" : "6A82") << std::hex << fid;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dova, DovaModels,
    ::testing::Values(ModelCase{"standard card", "dova", true, {{0xC000, true}, {0xC008, true}, {0xC00E, false}}},
                      ModelCase{"model M", "dova-m", false, {{0xC000, false}, {0xC008, true}, {0xC00E, true}}}),
    casename::FromWhat());

TEST(DovaProfile, EfDirListsTheDovaApplication) {
  auto card = makeCard("dova");
  ASSERT_EQ(status(*card, "00 A4 02 0C 02 2F 00"), "9000");
  Answer r = transmit(*card, "00 B2 01 04 00");
  ASSERT_EQ(r.sw, "90 00");
  EXPECT_NE(toHex(r.data).find("4F 06 D2 76 00 00 66 01"), std::string::npos) << toHex(r.data);
  EXPECT_EQ(transmit(*card, "00 B2 02 04 00").sw, "6A 83") << "only one application";
}

TEST(DovaProfile, CardNumberGivesTheSerialOfDeviceAuthentication) {
  auto card = makeCard("dova");
  ASSERT_EQ(status(*card, "00 A4 02 0C 02 2F 02"), "9000");
  Answer r = transmit(*card, "00 B0 00 00 00");
  ASSERT_EQ(r.sw, "90 00");
  EXPECT_EQ(r.data, dovaCardNumber());
  EXPECT_GE(r.data.size(), 12u) << "a reader takes 19 digits from bytes 2 to 11";
}

TEST(DovaProfile, CardAuthenticationKeyIsRsa1024InEf4570) {
  auto card = makeCard("dova");
  ASSERT_EQ(status(*card, "00 A4 02 0C 02 45 70"), "9000");
  Answer n = transmit(*card, "00 B2 01 04 00"), e = transmit(*card, "00 B2 02 04 00");
  ASSERT_EQ(n.sw, "90 00");
  ASSERT_EQ(e.sw, "90 00");
  EXPECT_EQ(n.data.size(), 128u);
  EXPECT_EQ(n.data, dovaCardAuthKey()->modulus());
  EXPECT_EQ(e.data, dovaCardAuthKey()->publicExponent());
}

TEST(DovaProfile, RootKeyInformationIsPublic) {
  auto card = makeCard("dova");
  ASSERT_EQ(status(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "9000");
  ASSERT_EQ(status(*card, "00 A4 02 0C 02 B0 00"), "9000");
  Answer r = transmit(*card, "00 B0 00 00 00");
  ASSERT_EQ(r.sw, "90 00");
  EXPECT_EQ(r.data, dovaRootKeyInfo());
  auto outer = parseTlvs(r.data);
  ASSERT_TRUE(outer && outer->size() == 1 && outer->front().tag == 0x7F49);
  auto inner = parseTlvs(outer->front().value);
  ASSERT_TRUE(inner && inner->size() == 3);
  EXPECT_EQ((*inner)[1].value, dovaRootKey().modulus) << "the device-authentication root";
}

TEST(DovaProfile, PinIsLocalToTheApplication) {
  auto card = makeCard("dova");
  EXPECT_EQ(status(*card, "00 20 00 81 06 31 32 33 34 35 36"), "6A88") << "not in the MF";
  ASSERT_EQ(status(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "9000");
  EXPECT_EQ(status(*card, "00 20 00 81"), "63C3");
  EXPECT_EQ(status(*card, "00 20 00 81 06 36 35 34 33 32 31"), "63C2");
  EXPECT_EQ(status(*card, "00 20 00 81 06 31 32 33 34 35 36"), "9000");
  EXPECT_EQ(status(*card, "00 20 00 81"), "9000");
}

TEST(DovaProfile, SignatureKeyNeedsSecureMessagingEvenAfterThePin) {
  auto card = makeCard("dova");
  ASSERT_EQ(status(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "9000");
  ASSERT_EQ(status(*card, "00 20 00 81 06 31 32 33 34 35 36"), "9000");
  Bytes di = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  di.resize(di.size() + 32, 0x5A);
  EXPECT_EQ(status(*card, "00 2A 9E 9A 00 00 33 " + toHex(di) + " 00 00"), "6987");
}

// ---- the signature-type card in a Dova slot ----

constexpr const char* kSelectEsign = "00 A4 04 0C 0A A0 00 00 01 67 45 53 49 47 4E";

TEST(DovaSignatureCard, EsignKeySignsAfterItsLocalPin) {
  auto card = makeCard("dova-signature");
  ASSERT_EQ(status(*card, kSelectEsign), "9000");
  Bytes hash = cardtest::sha256({'e', 's', 'i', 'g', 'n'});
  std::string pso = "00 2A 9E 9A 00 00 20 " + toHex(hash) + " 00 00";
  ASSERT_EQ(status(*card, "00 22 41 B6 03 84 01 84"), "9000");
  EXPECT_EQ(status(*card, pso), "6982");
  ASSERT_EQ(status(*card, "00 20 00 03 06 31 32 33 34 35 36"), "9000");
  EXPECT_EQ(status(*card, pso), "6982") << "the global PIN 03 does not open eSign here";
  ASSERT_EQ(status(*card, "00 20 00 81 06 31 32 33 34 35 36"), "9000");
  Answer sig = transmit(*card, pso);
  ASSERT_EQ(sig.sw, "90 00");
  const Application esign = esignApplication();
  cardtest::Pkey pub = cardtest::publicKey(esign.keys[0].key->publicKeyDer());
  EXPECT_TRUE(cardtest::verifyEcdsaRs(pub.get(), hash, sig.data));
}

TEST(DovaSignatureCard, LocalPukResetsTheLocalPin) {
  auto card = makeCard("dova-signature");
  ASSERT_EQ(status(*card, kSelectEsign), "9000");
  for (int i = 0; i < 3; ++i) status(*card, "00 20 00 81 06 30 30 30 30 30 30");
  ASSERT_EQ(status(*card, "00 20 00 81"), "6983");
  // PUK 12345678, then the new PIN 654321.
  EXPECT_EQ(status(*card, "00 2C 00 81 0E 31 32 33 34 35 36 37 38 36 35 34 33 32 31"), "9000");
  EXPECT_EQ(status(*card, "00 20 00 81 06 36 35 34 33 32 31"), "9000");
}

TEST(DovaSignatureCard, HasNoDeviceAuthentication) {
  auto card = makeCard("dova-signature");
  EXPECT_EQ(status(*card, "0C A4 00 0C 0A 8E 08 00 00 00 00 00 00 00 00 00"), "6882");
}

}  // namespace
