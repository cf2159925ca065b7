// Names of parameterised test cases, made from each case's description so that the test list
// reads as behaviours and stays the same from one discovery to the next.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace casename {

// ASCII letters and digits stay; every other run of characters becomes one underscore, none
// at either end ("EF.DIR, FCP" -> "EF_DIR_FCP").
inline std::string fromText(const std::string& text) {
  std::string name;
  bool gap = false;
  for (char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: the case's `what`. GoogleTest itself refuses
// an empty or repeated name, so a table cannot hide two cases under one name.
struct FromWhat {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return fromText(info.param.what);
  }
};

}  // namespace casename
