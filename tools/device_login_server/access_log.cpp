#include "tools/device_login_server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>

#include "sys/errno_text.h"
#include "sys/file_io.h"
#include "text/json_writer.h"

namespace server {
namespace {

void appendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// A field of the line: no blank, no control byte, no byte outside ASCII.
void appendField(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
      appendHexEscape(out, byte);
    } else {
      out += c;
    }
  }
}

// The last part of the line: blanks kept, control bytes escaped.
void appendReason(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      appendHexEscape(out, byte);
    } else {
      out += c;
    }
  }
}

std::string numberOrDash(int value) {
  return value == 0 ? "-" : std::to_string(value);
}

// "0.412": three decimals, rounded as printf's "%.3f" rounds, without its cost per line.
std::string millis(double value) {
  char text[64];
  std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  if (written.ec != std::errc()) return "0.000";
  return std::string(text, written.ptr);
}

Result<FileDescriptor> openForAppend(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return Error(ErrorKind::io, "cannot open --log-file " + path + ": " + errnoMessage(errno));
  }
  return file;
}

}  // namespace

std::string rfc3339Millis(std::chrono::system_clock::time_point time) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
  auto milliseconds = static_cast<int>(sinceEpoch.count() % 1000);
  // A busy server logs many lines a second: the date and time up to the seconds are made
  // once a second per thread.
  thread_local std::time_t madeFor = 0;
  thread_local std::string secondsText;
  if (secondsText.empty() || seconds != madeFor) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    secondsText = text;
    madeFor = seconds;
  }
  std::string text = secondsText;
  text += static_cast<char>('0' + milliseconds / 100);
  text += static_cast<char>('0' + milliseconds / 10 % 10);
  text += static_cast<char>('0' + milliseconds % 10);
  text += 'Z';
  return text;
}

std::string formatText(const AccessRecord& record) {
  std::string line = rfc3339Millis(record.start);
  line += ' ';
  appendField(line, record.client);
  line += ' ';
  appendField(line, record.method);
  line += ' ';
  appendField(line, record.target);
  line += ' ';
  appendField(line, record.version);
  line += ' ' + numberOrDash(record.status) + ' ' + numberOrDash(record.code) + ' ' +
          millis(record.latencyMs) + "ms in=" + std::to_string(record.bytesIn) +
          " out=" + std::to_string(record.bytesOut) + ' ';
  appendReason(line, record.reason);
  return line;
}

std::string formatJson(const AccessRecord& record) {
  auto member = [](std::string& out, std::string_view key, std::string_view text) {
    json::appendString(out, key);
    out += ':';
    json::appendString(out, text);
    out += ',';
  };
  auto number = [](int value) { return value == 0 ? std::string("null") : std::to_string(value); };
  std::string line = "{";
  member(line, "time", rfc3339Millis(record.start));
  member(line, "client", record.client);
  member(line, "method", record.method);
  member(line, "path", record.target);
  member(line, "version", record.version);
  line += "\"status\":" + number(record.status) + ",\"code\":" + number(record.code) + ',';
  member(line, "reason", record.reason);
  line += "\"latency_ms\":" + millis(record.latencyMs) +
          ",\"bytes_in\":" + std::to_string(record.bytesIn) +
          ",\"bytes_out\":" + std::to_string(record.bytesOut) + "}";
  return line;
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(LogFormat format, std::string path) {
  FileDescriptor file;
  if (!path.empty()) {
    Result<FileDescriptor> opened = openForAppend(path);
    if (!opened.ok()) return opened.error;
    file = std::move(opened.value);
  }
  return std::unique_ptr<AccessLog>(new AccessLog(format, std::move(path), std::move(file)));
}

void AccessLog::append(std::string& lines, const AccessRecord& record) const {
  lines += format_ == LogFormat::json ? formatJson(record) : formatText(record);
  lines += '\n';
}

void AccessLog::writeLines(std::string_view lines) {
  std::lock_guard lock(mutex_);
  int fd = path_.empty() ? STDERR_FILENO : file_.get();
  [[maybe_unused]] Error ignored = file_io::writeAll(fd, lines);
}

void AccessLog::write(const AccessRecord& record) {
  std::string line;
  append(line, record);
  writeLines(line);
}

Error AccessLog::reopen() {
  if (path_.empty()) return Error();
  Result<FileDescriptor> opened = openForAppend(path_);
  if (!opened.ok()) return opened.error;
  std::lock_guard lock(mutex_);
  file_ = std::move(opened.value);
  return Error();
}

}  // namespace server
