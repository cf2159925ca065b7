// The vendor record filled by C_GetCardInfo; applications depend on its layout byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

struct CK_CARD_INFO {
  char libraryName[32];
  char description[64];
  char version[32];
  std::uint8_t atr[24];
  std::uint64_t capabilities;
  std::uint8_t userPinInitialized;
  std::uint8_t userPinState;
  std::uint8_t soPinState;
  std::uint8_t encryptionKeyApp;
};

static_assert(offsetof(CK_CARD_INFO, atr) == 128, "card info layout");
static_assert(offsetof(CK_CARD_INFO, capabilities) == 152, "card info layout");
static_assert(offsetof(CK_CARD_INFO, encryptionKeyApp) == 163, "card info layout");
static_assert(sizeof(CK_CARD_INFO) == 168, "card info layout");
