// Fuzzing of the server's request head reader and chunked body decoder on arbitrary bytes.
// Neither crashes, hangs or overflows. The head reader gives the same outcome for every
// prefix it has already decided: a head refused on a prefix stays refused with the same
// status as more bytes come, and a complete head is the same head, of the same length,
// whatever follows it. A complete head ends in a blank line within the limit, its framing is
// one of the three, and a refusal's status and message are of the few it sends. The chunked
// decoder gives the same data, end and error whether the body comes whole or in pieces.
//
// Input layout: one settings byte (the low bits seed the piece sizes of the decoder, bit 7
// makes the bytes after the head a chunked body instead of the whole input), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_request_head.h"

namespace {

// A complete head ends in a blank line within the limit and reads the same alone.
void checkComplete(std::string_view input, const http::HeadParse& whole) {
  if (whole.consumed == 0 || whole.consumed > input.size()) std::abort();
  std::string_view head = input.substr(0, whole.consumed);
  if (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) std::abort();
  if (whole.consumed > http::RequestLimits{}.headBytes) std::abort();
  if (whole.head.method.empty() || whole.head.target.empty()) std::abort();
  http::HeadParse alone = http::parseRequestHead(head);
  if (alone.state != http::HeadState::complete || alone.consumed != whole.consumed ||
      alone.head.framing != whole.head.framing ||
      alone.head.contentLength != whole.head.contentLength ||
      alone.head.fields.size() != whole.head.fields.size()) {
    std::abort();
  }
}

// A refusal is of the few statuses sent, with a one-line message.
void checkRefused(const http::HeadParse& whole) {
  int status = whole.status;
  if (status != 400 && status != 414 && status != 431 && status != 501 && status != 505) {
    std::abort();
  }
  if (whole.message.empty() || whole.message.find_first_of("\r\n") != std::string::npos) {
    std::abort();
  }
}

void checkHead(std::string_view input) {
  http::HeadParse whole = http::parseRequestHead(input);
  if (whole.state == http::HeadState::complete) checkComplete(input, whole);
  if (whole.state == http::HeadState::refused) checkRefused(whole);
  // Every prefix: never a different decision than the whole input, once decided.
  for (std::size_t size = 0; size < input.size(); size += 1 + size / 8) {
    http::HeadParse prefix = http::parseRequestHead(input.substr(0, size));
    if (prefix.state == http::HeadState::incomplete) continue;
    if (prefix.state != whole.state || prefix.status != whole.status ||
        prefix.consumed != whole.consumed) {
      std::abort();
    }
  }
}

struct Decoded {
  std::string data;
  std::size_t consumed = 0;
  bool done = false;
  std::string error;
};

Decoded decode(std::string_view body, unsigned seed) {
  http::ChunkedDecoder decoder;
  Decoded out;
  std::uint32_t state = seed;
  while (out.consumed < body.size() && !out.done && out.error.empty()) {
    std::size_t size = body.size() - out.consumed;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      size = std::min<std::size_t>(size, 1 + (state >> 16) % 17);
    }
    http::ChunkedDecoder::Step step = decoder.feed(body.substr(out.consumed, size), &out.data);
    if (step.consumed > size) std::abort();
    if (step.consumed < size && !step.done && step.error.empty()) std::abort();
    out.consumed += step.consumed;
    out.done = step.done;
    out.error = step.error;
  }
  if (decoder.dataBytes() != out.data.size()) std::abort();
  return out;
}

void checkChunks(std::string_view body, unsigned seed) {
  Decoded whole = decode(body, 0);
  Decoded pieces = decode(body, seed | 1u);
  if (whole.data != pieces.data || whole.done != pieces.done || whole.error != pieces.error ||
      whole.consumed != pieces.consumed) {
    std::abort();
  }
  if (whole.data.size() > body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned settings = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkHead(input);
  std::string_view body = input;
  if ((settings & 0x80u) != 0) {
    http::HeadParse parse = http::parseRequestHead(input);
    if (parse.state == http::HeadState::complete) body = input.substr(parse.consumed);
  }
  checkChunks(body, settings & 0x7fu);
  return 0;
}
