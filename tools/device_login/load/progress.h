// The progress of a load run on standard error. On a terminal, one line that each second
// rewrites in place (carriage return, then erase to the end of the line), cut to the
// terminal's width so that it never wraps; once the run ends, the last state stays as one
// line. Elsewhere (a pipe, a file, a CI log) nothing: the summary at the end says it all.
#pragma once

#include <string>

namespace device_login {

class LoadProgress {
 public:
  // Writes to `fd` when it is a terminal.
  explicit LoadProgress(int fd);
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

  // Replaces the line shown with `line` (one line, no line feed).
  void show(const std::string& line);

  // Ends the line shown, if any, so that it stays above what comes next.
  void finish();

 private:
  int fd_;
  bool terminal_;
  bool shown_ = false;
};

}  // namespace device_login
