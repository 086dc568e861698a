// A report file (--junit, --markdown) that a reader finds whole or not at all. The report is
// written to a temporary file beside it, "<name>.XXXXXX", which then takes its name in one
// rename: a CI job that collects the file never reads one that is empty or cut short, and an
// earlier report stays until the new one is complete. The temporary is made when the file is
// opened, before the check sends anything, so that a folder that cannot take it ends the
// check at once; one never committed is removed. A name that holds something other than a
// regular file (a pipe, /dev/stdout, a terminal) is opened and written in place instead.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/file_descriptor.h"

namespace check {

class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  // Makes the temporary file for `path` (or opens `path` itself, see above). The error, kind
  // io, is the system's description alone: "No such file or directory".
  Error open(const std::string& path);

  // Whether open() succeeded and nothing was committed yet.
  bool isOpen() const { return file_.get() >= 0; }

  // Writes `content` and gives the file its name. The error is the system's description.
  Error commit(std::string_view content);

 private:
  std::string path_;
  std::string temporary_;  // empty when writing in place, or once renamed
  FileDescriptor file_;
};

}  // namespace check
