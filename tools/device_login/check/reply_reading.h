// How the check reads a reply body: as the outer object {"code", "message", "data"} that the
// client reads, and whether that makes it an accepted login, a refusal, or neither.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace check {

struct ReplyReading {
  enum class Form {
    accepted,    // a JSON object whose code is 200
    refused,     // a JSON object with an integer code other than 200 and a text message
    unreadable,  // anything else; `problem` says why
  };
  Form form = Form::unreadable;
  std::int64_t code = 0;
  std::string message;
  std::string data;     // the raw JSON text of the data member; empty when absent
  std::string problem;  // for unreadable replies, e.g. "body is not JSON: ..."
};

// Reads `body` with the client's reading rules (keys matched exactly or ignoring letter case,
// a later duplicate wins), but demands what a refusal needs: a JSON object (not null), an
// integer `code` and, unless the code is 200, a `message` that is a JSON string.
// Problems, one line each:
//   "empty body"
//   "body is not JSON: <the JSON reader's error>"
//   "body is a JSON <array|string|number|boolean|null>, not an object"
//   "no code member", "code is null"
//   "code is not an integer: <the JSON reader's error>"
//   "code=<c> without a message", "code=<c> with a message that is not text"
ReplyReading readReply(std::string_view body);

// One line for people: `HTTP 401, code=401 message="..."`, or `HTTP 500, body is not JSON: ...`.
std::string describeReply(int status, const ReplyReading& reading);

// The short form for lists: `HTTP 401 code=401`, or `HTTP 404` when the body is unreadable.
std::string briefReply(int status, const ReplyReading& reading);

}  // namespace check
