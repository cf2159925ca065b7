#include <gtest/gtest.h>

#include "simcard/core/profiles.h"
#include "simcard/vpcd/vpcd_link.h"

using namespace simcard;

namespace {

TEST(VpcdServe, ControlsAndApdus) {
  auto card = makeCard("morvel");
  vpcd::Served s = vpcd::serve(*card, Bytes{vpcd::kGetAtr});
  ASSERT_TRUE(s.reply);
  EXPECT_EQ(*s.reply, card->atr());
  for (uint8_t ctl : {vpcd::kPowerOn, vpcd::kReset, vpcd::kPowerOff})
    EXPECT_FALSE(vpcd::serve(*card, Bytes{ctl}).reply) << "control " << int(ctl) << " has no answer";
  EXPECT_FALSE(card->powered());
  // An APDU to a card that pcscd powered down still gets an answer, from a fresh card.
  s = vpcd::serve(*card, fromHex("00 A4 02 0C 02 2F 00"));
  ASSERT_TRUE(s.reply);
  EXPECT_EQ(toHex(*s.reply), "90 00");
  EXPECT_TRUE(card->powered());
}

// A dropped card leaves the reader instead of answering; a bounced one comes back after that.
TEST(VpcdServe, PullFaultsRemoveInsteadOfAnswering) {
  for (bool bounce : {false, true}) {
    SCOPED_TRACE(bounce ? "bounced" : "dropped");
    auto card = makeCard("morvel");
    card->injectFault(bounce ? Fault::bounce() : Fault::drop());
    vpcd::Served s = vpcd::serve(*card, fromHex("00 A4 00 0C"));
    EXPECT_TRUE(s.drop);
    EXPECT_EQ(s.back, bounce);
    EXPECT_FALSE(s.reply);
  }
}

}  // namespace
