#include "tools/device_login/load/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "sys/file_io.h"

namespace device_login {
namespace {

// Columns of the terminal at `fd`, read each time (the window may have been resized); 0
// when unknown.
std::size_t columnsOf(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

LoadProgress::LoadProgress(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

void LoadProgress::show(const std::string& line) {
  if (!terminal_) return;
  std::string shown = line;
  // A line as wide as the terminal would move the cursor to the next line on some
  // terminals: one column stays free.
  if (std::size_t columns = columnsOf(fd_); columns > 1 && shown.size() > columns - 1) {
    shown.resize(columns - 1);
  }
  static_cast<void>(file_io::writeAll(fd_, "\r\033[K" + shown));
  shown_ = true;
}

void LoadProgress::finish() {
  if (!shown_) return;
  static_cast<void>(file_io::writeAll(fd_, "\n"));
  shown_ = false;
}

}  // namespace device_login
