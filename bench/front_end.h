// How the benchmark reaches a module and its card: the module's function list, the card's
// traffic, and (where the benchmark owns the reader) a fresh card of a named profile.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "bench/exchanges.h"

namespace bench {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual std::string name() const = 0;
  // The card profiles this front end can offer, in the order benchmarked.
  virtual std::vector<std::string> profiles() const = 0;
  virtual CK_FUNCTION_LIST* module() = 0;
  virtual ExchangeSource& exchanges() = 0;
  // Makes a card of the profile the one in the reader (where a front end cannot change the
  // card, the profile is the one it has).
  virtual void useProfile(const std::string& profile) = 0;
};

}  // namespace bench
