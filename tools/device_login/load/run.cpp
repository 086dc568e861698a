#include "tools/device_login/load/run.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "text/number_text.h"

namespace device_login {
namespace {

constexpr std::string_view kRunId = "[Run id: ";
constexpr std::string_view kSegment = "[Segment: ";
constexpr std::string_view kPlannedStart = "[Planned start: ";
constexpr std::string_view kPlannedDuration = "[Planned duration: ";
constexpr std::string_view kHost = "[Host: ";
constexpr std::string_view kTool = "[Tool: ";
constexpr std::string_view kFirstSend = "[First send: due ";

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The comment's text between `prefix` and its closing "]", when it has that prefix.
std::optional<std::string_view> field(std::string_view comment, std::string_view prefix) {
  if (!comment.starts_with(prefix) || !comment.ends_with("]")) return std::nullopt;
  return comment.substr(prefix.size(), comment.size() - prefix.size() - 1);
}

bool readSegment(std::string_view text, std::uint64_t& segment, std::uint64_t& segments) {
  std::size_t slash = text.find('/');
  return slash != std::string_view::npos &&
         number_text::readWhole(text.substr(0, slash), segment) &&
         number_text::readWhole(text.substr(slash + 1), segments) && segments > 0 &&
         segment < segments;
}

// FNV-1a: a stable digest, the same on every machine and build.
std::uint32_t digest(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Digits [at, at + count) of `text` as a number; -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

Error startAtError(std::string_view text) {
  return Error(ErrorKind::usage, "--start-at: \"" + std::string(text) +
                                     "\" is neither RFC 3339 (2026-12-15T22:40:00Z) nor Unix "
                                     "seconds");
}

}  // namespace

std::string runHeaderComments(const RunHeader& header) {
  return "#" + std::string(kRunId) + header.runId + "]\n#" + std::string(kSegment) +
         std::to_string(header.segment) + "/" + std::to_string(header.segments) + "]\n#" +
         std::string(kPlannedStart) + format("%.6f", header.plannedStart) + "]\n#" +
         std::string(kPlannedDuration) + format("%.3f", header.plannedDuration) + " s]\n#" +
         std::string(kHost) + header.host + "]\n#" + std::string(kTool) + header.tool + "]\n";
}

std::string firstSendComment(double due, double sent) {
  return "#" + std::string(kFirstSend) + format("%.6f", due) + ", sent " + format("%.6f", sent) +
         "]\n";
}

std::optional<RunHeader> readRunHeader(const std::vector<std::string>& comments) {
  RunHeader header;
  bool haveId = false;
  for (const std::string& comment : comments) {
    if (auto id = field(comment, kRunId)) {
      header.runId = *id;
      haveId = true;
    } else if (auto segment = field(comment, kSegment)) {
      if (!readSegment(*segment, header.segment, header.segments)) return std::nullopt;
    } else if (auto start = field(comment, kPlannedStart)) {
      if (!number_text::readWhole(*start, header.plannedStart)) return std::nullopt;
    } else if (auto length = field(comment, kPlannedDuration)) {
      if (!length->ends_with(" s") ||
          !number_text::readWhole(length->substr(0, length->size() - 2), header.plannedDuration)) {
        return std::nullopt;
      }
    } else if (auto host = field(comment, kHost)) {
      header.host = *host;
    } else if (auto tool = field(comment, kTool)) {
      header.tool = *tool;
    } else if (auto first = field(comment, kFirstSend)) {
      std::size_t comma = first->find(", sent ");
      if (comma == std::string_view::npos ||
          !number_text::readWhole(first->substr(0, comma), header.firstDue) ||
          !number_text::readWhole(first->substr(comma + 7), header.firstSent)) {
        return std::nullopt;
      }
    }
  }
  if (!haveId) return std::nullopt;
  return header;
}

std::string defaultRunId(std::int64_t startAtNanos, std::string_view schedule,
                         std::string_view url) {
  time_t seconds = static_cast<time_t>(startAtNanos / 1'000'000'000);
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string input =
      std::to_string(startAtNanos) + "|" + std::string(schedule) + "|" + std::string(url);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(digest(input)));
  return std::string(stamp) + "-" + hex;
}

Error checkRunId(std::string_view id) {
  bool good = !id.empty() && id.size() <= 64;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    good = good && allowed;
  }
  if (good) return Error();
  return Error(ErrorKind::usage, "--run-id: 1 to 64 letters, digits, '.', '_' or '-'");
}

Error parseSegment(std::string_view text, const char* completionIndex, std::uint64_t& segment,
                   std::uint64_t& segments) {
  std::string given(text);
  if (text.starts_with("auto/")) {
    if (completionIndex == nullptr) {
      return Error(ErrorKind::usage, "--segment " + given + ": JOB_COMPLETION_INDEX is not set");
    }
    std::string resolved = std::string(completionIndex) + std::string(text.substr(4));
    if (!readSegment(resolved, segment, segments)) {
      return Error(ErrorKind::usage, "--segment " + given + ": JOB_COMPLETION_INDEX \"" +
                                         completionIndex + "\" is not from 0 to N-1");
    }
    return Error();
  }
  if (!readSegment(text, segment, segments)) {
    return Error(ErrorKind::usage,
                 "--segment " + given + ": not K/N with K from 0 to N-1, nor auto/N");
  }
  return Error();
}

Result<std::int64_t> parseStartAt(std::string_view text) {
  if (text.find('-') == std::string_view::npos) {
    double seconds = 0;
    if (!number_text::readWhole(text, seconds) || seconds <= 0) return startAtError(text);
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  tm when{};
  when.tm_year = digits(text, 0, 4) - 1900;
  when.tm_mon = digits(text, 5, 2) - 1;
  when.tm_mday = digits(text, 8, 2);
  when.tm_hour = digits(text, 11, 2);
  when.tm_min = digits(text, 14, 2);
  when.tm_sec = digits(text, 17, 2);
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || when.tm_year < 0 || when.tm_mon < 0 || when.tm_mon > 11 ||
      when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour < 0 || when.tm_hour > 23 ||
      when.tm_min < 0 || when.tm_min > 59 || when.tm_sec < 0 || when.tm_sec > 60) {
    return startAtError(text);
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    std::int64_t scale = 100'000'000;
    std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return startAtError(text);
  }
  std::int64_t offset = 0;  // seconds east of UTC
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             digits(zone, 1, 2) >= 0 && digits(zone, 4, 2) >= 0) {
    offset = (std::int64_t{digits(zone, 1, 2)} * 3600 + std::int64_t{digits(zone, 4, 2)} * 60) *
             (zone[0] == '-' ? -1 : 1);
  } else {
    return startAtError(text);
  }
  std::int64_t seconds = static_cast<std::int64_t>(::timegm(&when)) - offset;
  return seconds * 1'000'000'000 + nanos;
}

}  // namespace device_login
