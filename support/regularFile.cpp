/*
 * Opens with O_NONBLOCK so a FIFO cannot stall the open, then uses fstat on the opened descriptor
 * to check that it is a regular file, closing it otherwise.
 */
#include "support/regularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openRegularFile(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::FILE* openRegularFileForReading(const char* path) {
  const int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) ::close(fd);
  return file;
}
