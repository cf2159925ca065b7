// The built modules, loaded as an application loads them.
#include <gtest/gtest.h>

#include "module/module_loader.h"

namespace {

struct Flavour {
  const char* name;
  const char* path;
  const char* description;
};

const Flavour kFlavours[] = {
    {"morvel", MORVEL_MODULE, "VELA 3.0 PKCS#11 Morvel 1.8.0.0 "},
    {"dova", DOVA_MODULE, "VELA 3.0 PKCS#11 Dova 1.8.0.0   "},
};

class ModuleTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    module_ = std::make_unique<LoadedModule>(GetParam().path);
    ASSERT_TRUE(module_->ok()) << module_->error();
  }
  void TearDown() override {
    if (module_ && module_->ok()) (*module_)->C_Finalize(nullptr);
  }
  CK_FUNCTION_LIST* f() const { return module_->functions(); }
  std::unique_ptr<LoadedModule> module_;
};

TEST_P(ModuleTest, FunctionListHasVersion220AndEveryEntry) {
  EXPECT_EQ(f()->version.major, 2);
  EXPECT_EQ(f()->version.minor, 20);
  // 68 function pointers follow the version, in the v2.20 order.
  auto* entries = reinterpret_cast<void* const*>(&f()->C_Initialize);
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_Initialize), module_->symbol("C_Initialize"));
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_WaitForSlotEvent), module_->symbol("C_WaitForSlotEvent"));
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_GetFunctionStatus), module_->symbol("C_GetFunctionStatus"));
}

TEST_P(ModuleTest, GetInfoReportsTheLibrary) {
  CK_INFO info;
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f()->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Brannicke Card Works Limited    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), GetParam().description);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 2);
  EXPECT_EQ(info.libraryVersion.minor, 2);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ModuleTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
