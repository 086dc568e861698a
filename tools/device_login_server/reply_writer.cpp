#include "tools/device_login_server/reply_writer.h"

#include <cstdio>

namespace server {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string httpDate(std::time_t time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void appendReply(std::string& out, const Answer& answer, const ReplyFraming& framing,
                 std::string_view date) {
  const std::string& body = answer.fixedBody != nullptr ? *answer.fixedBody : answer.body;
  auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += reasonPhrase(answer.status);
  out += "\r\n";
  if (framing.close || answer.close) {
    field("Connection", "close");
  } else if (framing.keepAlive) {
    field("Connection", "keep-alive");
  }
  field("Date", date);
  if (!body.empty()) {
    field("Content-Type",
          answer.plainText ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
  }
  if (answer.gzipped) field("Content-Encoding", "gzip");
  if (!answer.location.empty()) field("Location", answer.location);
  if (!answer.allow.empty()) field("Allow", answer.allow);
  field("Content-Length", std::to_string(body.size()));
  out += "\r\n";
  if (!framing.headOnly && !framing.bodyFollows) out += body;
}

}  // namespace server
