/*
 * Stores generated text in a shared directory so that every process of one build reuses the same
 * copy. cachedText finds the directory from the environment or a compile-time default, returns a
 * stored copy that the caller's check accepts, and otherwise makes new text. It writes the new
 * text to a temporary file for this process and links that file into place. The link step decides
 * which of several racing processes publishes its copy, and an unusable stored copy is overwritten
 * with rename.
 */
#include "simcard/core/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace simcard {
namespace {

std::string cacheDir() {
  if (const char* env = std::getenv("SIMCARD_KEY_CACHE")) return env;
#ifdef SIMCARD_KEY_CACHE_DIR
  return SIMCARD_KEY_CACHE_DIR;
#else
  return {};
#endif
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string cachedText(const std::string& name, const std::function<std::string()>& make,
                       const std::function<bool(const std::string&)>& usable) {
  std::string dir = cacheDir();
  if (dir.empty()) return make();
  std::string path = dir + "/" + name;
  if (auto stored = readFile(path); stored && usable(*stored)) return *stored;

  std::string made = make();
  mkdir(dir.c_str(), 0700);
  // The process id keeps concurrent writers from ever sharing one temporary file.
  std::string tmp = path + "." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out << made;
    if (!out) return made;
  }
  // link() refuses to replace: a copy another process stored first stays, and we take it.
  // A stored copy that is not usable is replaced.
  if (link(tmp.c_str(), path.c_str()) != 0) {
    auto stored = errno == EEXIST ? readFile(path) : std::nullopt;
    if (stored && usable(*stored)) {
      std::remove(tmp.c_str());
      return *stored;
    }
    std::rename(tmp.c_str(), path.c_str());
    return made;
  }
  std::remove(tmp.c_str());
  return made;
}

}  // namespace simcard
