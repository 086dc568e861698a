#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "sys/errno_text.h"
#include "sys/file_descriptor.h"
#include "sys/large_buffer.h"

namespace file_io {

Result<std::string> readAll(int fd) {
  try {
    std::string content;
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    // One byte more than the file holds, so that the read that sees its end needs no room.
    large_buffer::reserve(content, sized ? static_cast<std::size_t>(status.st_size) + 1 : 1 << 16);
    for (;;) {
      if (content.size() == content.capacity()) large_buffer::grow(content, 1 << 16);
      const std::size_t used = content.size();
      content.resize(content.capacity());
      ssize_t got = ::read(fd, content.data() + used, content.size() - used);
      content.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got == 0) return content;
      if (got < 0 && errno != EINTR) return Error(ErrorKind::io, errnoMessage(errno));
    }
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

Result<std::string> readFile(const char* path) {
  FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Error(ErrorKind::io, errnoMessage(errno));
  return readAll(file.get());
}

Result<FileDescriptor> createFile(const char* path) {
  FileDescriptor file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return Error(ErrorKind::io, errnoMessage(errno));
  return file;
}

bool sameRegularFile(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a, &first) != 0 || ::stat(b, &second) != 0) return false;
  return S_ISREG(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorKind::io, errnoMessage(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Error();
}

}  // namespace file_io
