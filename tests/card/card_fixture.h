// The module's card object on a simulated card in a reader of the in-process PC/SC stand-in:
// the one fixture of every card-object test (here and in simcard/tests).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

namespace cardtest {

using simcard::Bytes;
using simcard::fromHex;
using simcard::toHex;

inline const char* const kReader = "Sim Reader 0";
inline const Bytes kUserPin = {'1', '2', '3', '4', '5', '6'};

// Every test starts with a card of the "morvel" profile in the reader; insert() puts in
// another one. The card object connects when the card goes in; the trace starts empty.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { insert("morvel"); }
  void TearDown() override {
    smartCard.reset();
    simpcsc::reset();
  }

  // A card of a named profile.
  void insert(const std::string& profile) { insertCard(std::shared_ptr<simcard::Card>(simcard::makeCard(profile))); }
  // A bare card of the given ATR kind with the Morvel DF and user PIN 00; `extra` adds content
  // before the card goes in.
  void insert(simcard::Vela3AtrBytes kind, const std::function<void(simcard::Card&)>& extra = {}) {
    auto bare = std::make_shared<simcard::Card>("test", simcard::makeVela3Atr(kind));
    bare->mf().addDf(simcard::ids::kDfMorvel, simcard::ids::kAidMorvel);
    bare->mf().addPin(0x00, kUserPin);
    if (extra) extra(*bare);
    insertCard(bare);
  }
  void insert() { insert(simcard::Vela3AtrBytes{}); }

  long send(const std::string& hex) {
    Bytes apdu = fromHex(hex);
    return smartCard->Command(apdu.data(), static_cast<int>(apdu.size()));
  }
  void selectMorvel() {
    ASSERT_EQ(smartCard->SelectApplicationAID(simcard::ids::kAidMorvel.data(),
                                              static_cast<int>(simcard::ids::kAidMorvel.size()), NONE),
              0);
  }
  void login() { ASSERT_EQ(smartCard->Verify(0x00, kUserPin.data(), kUserPin.size()), 0); }

  // The data of the card object's last response.
  Bytes responseData() const { return Bytes(smartCard->response, smartCard->response + smartCard->responseLength); }

  // The commands the card received since the last clearTrace, as bytes and in hex.
  std::vector<Bytes> sent() const {
    std::vector<Bytes> out;
    for (const auto& entry : card->trace()) out.emplace_back(entry.command.begin(), entry.command.end());
    return out;
  }
  Bytes lastSent() const {
    auto all = sent();
    return all.empty() ? Bytes() : all.back();
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Bytes& c : sent()) out.push_back(toHex(c));
    return out;
  }

  std::shared_ptr<simcard::Card> card;
  std::unique_ptr<SmartCard_ISO> smartCard;

 private:
  void insertCard(std::shared_ptr<simcard::Card> fresh) {
    smartCard.reset();
    simpcsc::reset();
    ASSERT_TRUE(simpcsc::addReader(kReader));
    card = std::move(fresh);
    ASSERT_TRUE(simpcsc::insertCard(kReader, card));
    smartCard = std::make_unique<SmartCard_ISO>(kReader);
    ASSERT_TRUE(smartCard->bConnected());
    card->clearTrace();
  }
};

}  // namespace cardtest
