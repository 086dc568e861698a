// The access log: one line per request, as text or as JSON lines, to standard error or to a
// file that is opened again on demand (after log rotation renamed it). Lines never hold a
// request body, a token or the secret; bytes that came from the request are escaped, so that
// a request can neither break a line nor send control sequences to a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "sys/file_descriptor.h"

namespace server {

enum class LogFormat { text, json };

// What the log says about one request.
struct AccessRecord {
  std::chrono::system_clock::time_point start;  // when its request line arrived
  std::string client;                           // "127.0.0.1:43210"
  std::string method;                           // as received, never decoded
  std::string target;                           // path and query as received, never decoded
  std::string version;                          // "HTTP/1.1"
  int status = 0;                               // 0: no reply was sent
  int code = 0;                                 // the JSON reply's code, 0 when it has none
  std::string reason;                           // the server's own words
  double latencyMs = 0;                         // from the request line to the reply queued
  std::uint64_t bytesIn = 0;                    // body bytes received
  std::uint64_t bytesOut = 0;                   // body bytes of the reply
};

// The text line (without line feed):
//   2026-12-15T21:30:00.123Z 127.0.0.1:43210 POST /v1/auth/login/device HTTP/1.1 200 200
//   0.412ms in=125 out=120 token issued, sealed
// Method, target and version have bytes below 0x21, above 0x7e and the backslash written as
// \xHH; the reason, last, has control bytes and the backslash written so. A missing code or
// status is "-".
std::string formatText(const AccessRecord& record);

// The JSON line (without line feed): {"time":...,"client":...,"method":...,"path":...,
// "version":...,"status":200,"code":200,"reason":...,"latency_ms":0.412,"bytes_in":125,
// "bytes_out":120}; status and code null when missing.
std::string formatJson(const AccessRecord& record);

// RFC 3339 in UTC with milliseconds: "2026-12-15T21:30:00.123Z".
std::string rfc3339Millis(std::chrono::system_clock::time_point time);

class AccessLog {
 public:
  // Writes to standard error when `path` is empty.
  static Result<std::unique_ptr<AccessLog>> open(LogFormat format, std::string path);

  // Writes the record's line in one write, so that lines of parallel requests never mix.
  void write(const AccessRecord& record);

  // For a busy thread that writes its lines in batches: appends the record's line (with its
  // line feed) to `lines`, and writes whole lines in one write.
  void append(std::string& lines, const AccessRecord& record) const;
  void writeLines(std::string_view lines);

  // Opens the file again under its name (after a rename by log rotation); the old file stays
  // in use when that fails. Nothing to do for standard error.
  Error reopen();

 private:
  AccessLog(LogFormat format, std::string path, FileDescriptor file)
      : format_(format), path_(std::move(path)), file_(std::move(file)) {}

  const LogFormat format_;
  const std::string path_;
  std::mutex mutex_;  // guards file_ against a reopen during a write
  FileDescriptor file_;
};

}  // namespace server
