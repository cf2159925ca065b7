// Slots of the built modules over a real pcscd with the simulated card in the first
// vpcd reader. Run inside the pcscd harness; VELA_RESERVED_SLOT names the slot ID the
// configuration reserves for the second reader, when it does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "module/module_loader.h"

namespace {

struct Flavour {
  const char* name;
  const char* path;
  // The harness's card holds the Morvel application; a Dova slot reads only the Dova one.
  bool readsTheCard;
};
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }
const Flavour kFlavours[] = {{"morvel", MORVEL_MODULE, true}, {"dova", DOVA_MODULE, false}};

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string slotDescription(CK_FUNCTION_LIST* f, CK_SLOT_ID id) {
  CK_SLOT_INFO info;
  if (f->C_GetSlotInfo(id, &info) != CKR_OK) return "<error>";
  std::string text(reinterpret_cast<char*>(info.slotDescription), sizeof info.slotDescription);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

class SlotList : public ::testing::TestWithParam<Flavour> {};

TEST_P(SlotList, ReadersBecomeSlotsInOrder) {
  LoadedModule module(GetParam().path);
  ASSERT_TRUE(module.ok()) << module.error();
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

  std::string withCard = env("VELA_SIM_READER", "Virtual PCD 00 00");
  std::string empty = env("VELA_SIM_READER2", "Virtual PCD 00 01");
  std::string reserved = env("VELA_RESERVED_SLOT", "");
  std::vector<CK_SLOT_ID> expected;
  std::vector<std::string> readers;
  if (reserved.empty()) {
    expected = {0x1000, 0x1001};
    readers = {withCard, empty};
  } else {
    expected = {std::stoul(reserved), 0x1000};  // the reserved reader comes first
    readers = {empty, withCard};
  }

  CK_ULONG count = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, expected.size());
  std::vector<CK_SLOT_ID> slots(count);
  ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(slots, expected);
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slotDescription(f, slots[i]), readers[i]);

  // Room for one: the first ID is written, the count says how many there are.
  CK_SLOT_ID one[1] = {0};
  count = 1;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, expected.size());
  EXPECT_EQ(one[0], expected[0]);

  // Only the reader with the card has a token, for a flavour that reads the card.
  count = 4;
  CK_SLOT_ID present[4];
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, present, &count), CKR_OK);
  ASSERT_EQ(count, GetParam().readsTheCard ? 1u : 0u);
  if (count == 1) {
    EXPECT_EQ(slotDescription(f, present[0]), withCard);
  }
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Flavours, SlotList, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
