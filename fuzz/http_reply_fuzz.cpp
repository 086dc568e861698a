// Fuzzing of the HTTP reply parser on arbitrary bytes: heads, every body framing, chunked
// bodies with trailers, interim replies and gzip. The parser never crashes, hangs or
// overflows; the outcome does not depend on how the bytes are cut into pieces; a complete
// reply has no error; nothing of the body appears before the head is complete; and every
// error description is one line of bounded length.
//
// Input layout: one settings byte (bit 0: the request was HEAD; bit 1: the connection
// ends after the input; the upper bits seed the piece sizes), then the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_reply.h"

namespace {

struct Outcome {
  bool headComplete;
  bool complete;
  int status;
  std::string body;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view input, bool replyToHead, bool ends, unsigned seed) {
  http::ReplyParser parser(http::ReplyParser::Settings{.replyToHead = replyToHead});
  if (seed == 0) {
    parser.feed(input);
  } else {
    std::uint32_t state = seed;
    while (!input.empty()) {
      state = state * 1103515245u + 12345u;
      std::size_t size = 1 + (state >> 16) % 23;
      if (size > input.size()) size = input.size();
      parser.feed(input.substr(0, size));
      input.remove_prefix(size);
    }
  }
  if (ends) parser.finish();

  const std::string& error = parser.error().message();
  if (parser.complete() && (parser.error() || !parser.headComplete())) std::abort();
  if (!parser.headComplete() && !parser.body().empty()) std::abort();
  if (ends && !parser.complete() && !parser.error()) std::abort();
  if (error.size() > 512 || error.find_first_of("\r\n") != std::string::npos) std::abort();
  if (parser.headComplete() && (parser.status() < 100 || parser.status() > 999)) std::abort();
  return {parser.headComplete(), parser.complete(), parser.status(), parser.body(), error};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned settings = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool replyToHead = (settings & 1) != 0;
  const bool ends = (settings & 2) != 0;

  Outcome whole = run(input, replyToHead, ends, 0);
  Outcome pieces = run(input, replyToHead, ends, (settings >> 2) + 1);
  if (!(whole == pieces)) std::abort();

  std::string shown = http::quoted(input);
  for (char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  }
  return 0;
}
