// An answer as HTTP/1.1 bytes on the wire: status line, the header fields the answer calls
// for, Content-Length always, and the body.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "tools/device_login_server/replies.h"

namespace server {

// How the reply goes out, beside what the answer holds.
struct ReplyFraming {
  bool close = false;        // "Connection: close": the connection ends after the reply
  bool keepAlive = false;    // "Connection: keep-alive", for an HTTP/1.0 client that asked
  bool headOnly = false;     // a HEAD request: the head with the body's length, no body
  bool bodyFollows = false;  // the head only: the caller sends the body from where it lies
};

// The reason phrase of `status`: "Not Found"; "Unknown" for a status this server never sends.
std::string_view reasonPhrase(int status);

// The Date field's value for `time` (RFC 9110 IMF-fixdate): "Fri, 18 Dec 2026 00:50:00 GMT".
std::string httpDate(std::time_t time);

// Appends the reply to `out`; `date` is the Date field's value.
void appendReply(std::string& out, const Answer& answer, const ReplyFraming& framing,
                 std::string_view date);

// "HTTP/1.1 100 Continue" with its blank line: the go-ahead for a client that waits before
// sending its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace server
