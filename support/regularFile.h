// Opening the files that settings name. Only a regular file is taken, and opening never waits:
// a FIFO put in a file's place would otherwise block the calling application for good.
#pragma once

#include <sys/types.h>

#include <cstdio>

// A descriptor of the regular file at `path`, opened with `flags` (O_NONBLOCK and O_CLOEXEC
// added); -1 when it cannot be opened or is no regular file.
int openRegularFile(const char* path, int flags, mode_t mode = 0);

// The same, for reading as a stdio stream; null when there is none.
std::FILE* openRegularFileForReading(const char* path);
