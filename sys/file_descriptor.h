// Ownership of a POSIX file descriptor (file or socket): closed exactly once, when its owner
// goes away. Moves pass ownership on; copies are not possible.
#pragma once

#include <unistd.h>

#include <utility>

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }

  // Gives the descriptor up without closing it, for an owner that closes it itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};
