#include "tools/device_login/check/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "sys/errno_text.h"
#include "sys/file_io.h"

namespace check {

namespace {

// The mode a file created with 0644 would get under the process's umask.
mode_t createdMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

}  // namespace

ReportFile::~ReportFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Error ReportFile::open(const std::string& path) {
  path_ = path;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    Result<FileDescriptor> opened = file_io::createFile(path.c_str());
    if (!opened.ok()) return opened.error;
    file_ = std::move(opened.value);
    return Error();
  }
  std::string name = path + ".XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  FileDescriptor made(::mkostemp(pattern.data(), O_CLOEXEC));
  if (made.get() < 0) return Error(ErrorKind::io, errnoMessage(errno));
  temporary_ = pattern.data();
  if (::fchmod(made.get(), createdMode()) != 0) return Error(ErrorKind::io, errnoMessage(errno));
  file_ = std::move(made);
  return Error();
}

Error ReportFile::commit(std::string_view content) {
  if (Error error = file_io::writeAll(file_.get(), content)) return error;
  int fd = file_.release();
  if (::close(fd) != 0) return Error(ErrorKind::io, errnoMessage(errno));
  if (temporary_.empty()) return Error();
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Error(ErrorKind::io, errnoMessage(errno));
  }
  temporary_.clear();
  return Error();
}

}  // namespace check
