// Things too slow or too random to make again for every card (private keys, signed
// certificates): made once per build where a cache directory exists (SIMCARD_KEY_CACHE, or
// the build tree's), so that every process of a test run sees the same ones.
#pragma once

#include <functional>
#include <string>

namespace simcard {

// The text stored under `name`, made with `make` when nothing `usable` is stored yet.
// Processes racing to store agree on one copy: the first stored wins, the others read it.
// Without a cache directory: what `make` gives.
std::string cachedText(const std::string& name, const std::function<std::string()>& make,
                       const std::function<bool(const std::string&)>& usable);

}  // namespace simcard
