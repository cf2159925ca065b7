// What the process holds: malloc's heap in use and the resident set, in bytes. A sanitizer's
// allocator keeps its own books, so the heap figure means nothing in such a build.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace processmemory {

inline int64_t heapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return int64_t(info.uordblks + info.hblkhd);
}

inline int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * int64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace processmemory
