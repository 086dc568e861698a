// Whole-file reading and complete writes. Failures carry ErrorKind::io and the system's
// description (errnoMessage), so that callers put the file's name or role before it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/file_descriptor.h"

namespace file_io {

// Everything readable from `fd` until its end. A regular file is read into one buffer of its
// size (large ones huge-page advised), anything else in growing pieces.
Result<std::string> readAll(int fd);

// The whole content of the file at `path`.
Result<std::string> readFile(const char* path);

// Creates the file at `path` for writing (0644), or empties it when it exists.
Result<FileDescriptor> createFile(const char* path);

// Writes all of `bytes` to `fd`, across short writes and interruptions.
Error writeAll(int fd, std::string_view bytes);

// Whether `a` and `b` name one existing regular file (by any path: links, "./", symlinks).
// Devices such as /dev/null are never "the same file": writing to them twice loses nothing.
bool sameRegularFile(const char* a, const char* b);

}  // namespace file_io
