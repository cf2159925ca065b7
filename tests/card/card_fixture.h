// A simulated card in a reader of the in-process PC/SC stand-in, and a card object on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

using Bytes = std::vector<unsigned char>;

class CardTest : public ::testing::Test {
 protected:
  static constexpr const char* kReader = "Sim Reader 0";

  void SetUp() override { insert("morvel"); }
  void TearDown() override {
    smartCard.reset();
    simpcsc::reset();
  }

  void insert(const std::string& profile) {
    smartCard.reset();
    simpcsc::reset();
    simpcsc::addReader(kReader);
    card = std::shared_ptr<simcard::Card>(simcard::makeCard(profile));
    simpcsc::insertCard(kReader, card);
    smartCard = std::make_unique<SmartCard_ISO>(kReader);
    ASSERT_TRUE(smartCard->bConnected());
    card->clearTrace();
  }

  // The commands the card received since the last clearTrace.
  std::vector<Bytes> sent() const {
    std::vector<Bytes> out;
    for (const auto& entry : card->trace()) out.emplace_back(entry.command.begin(), entry.command.end());
    return out;
  }
  Bytes lastSent() const {
    auto all = sent();
    return all.empty() ? Bytes() : all.back();
  }
  Bytes responseData() const { return Bytes(smartCard->response, smartCard->response + smartCard->responseLength); }

  std::shared_ptr<simcard::Card> card;
  std::unique_ptr<SmartCard_ISO> smartCard;
};
