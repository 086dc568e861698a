// Fuzzing of the HTTP/2 client session (net/h2/client_session.h) with hostile server frames:
// nghttp2 parses them and our callbacks build the reply (status, fields, interim heads,
// trailers, gzip, content-length, resets, GOAWAY, header blocks over the limit). Nothing
// crashes, hangs or overflows; once the connection has ended, the outcome does not depend on
// how the bytes were cut into pieces (the error's wording may: nghttp2 finds some faults as a
// stream's and others as the connection's, by where a read ends); a complete reply has its head and
// no error; no body arrives before the head; a stream over at the end of the connection; and every
// error is one line of bounded length.
//
// Input layout: one settings byte (bit 0: the request was HEAD; bit 1: the connection ends
// after the input; the upper bits seed the piece sizes), then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/h2/client_session.h"

namespace {

struct Outcome {
  bool headComplete;
  bool complete;
  int status;
  std::string body;
  bool failed;
  bool operator==(const Outcome&) const = default;
};

const std::vector<std::pair<std::string, std::string>> kRequest = {
    {":method", "POST"},         {":scheme", "https"},
    {":authority", "127.0.0.1"}, {":path", "/v1/auth/login/device"},
    {"content-length", "2"},     {"accept-encoding", "gzip"}};

// What holds of every reply, whatever the server sent.
void checkReply(const h2::StreamReply& reply, bool ends) {
  const std::string& error = reply.error.message();
  if (reply.complete && (reply.error || !reply.headComplete)) std::abort();
  if (!reply.headComplete && !reply.body.empty()) std::abort();
  if (ends && !reply.complete && !reply.error) std::abort();
  if (error.size() > 512 || error.find_first_of("\r\n") != std::string_view::npos) std::abort();
  if (reply.headComplete && (reply.status < 100 || reply.status > 999)) std::abort();
}

Outcome run(std::string_view input, bool replyToHead, bool ends, unsigned seed) {
  auto created = h2::ClientSession::create();
  if (!created.ok()) std::abort();
  h2::ClientSession& session = *created.value;
  std::vector<std::pair<std::string, std::string>> request = kRequest;
  if (replyToHead) request[0].second = "HEAD";
  auto id = session.submit(request, replyToHead ? "" : "{}", replyToHead, true);
  if (!id.ok() || id.value != 1) std::abort();
  std::string out;
  if (session.takeOutput(out)) std::abort();
  std::uint32_t state = seed;
  while (!input.empty()) {
    std::size_t size = input.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      size = 1 + (state >> 16) % 23;
      if (size > input.size()) size = input.size();
    }
    if (session.receive(input.substr(0, size))) break;
    input.remove_prefix(size);
    out.clear();
    if (session.takeOutput(out)) break;
  }
  if (ends) session.connectionEnded();

  const h2::StreamReply* reply = session.reply(1);
  if (reply == nullptr) std::abort();
  checkReply(*reply, ends);
  return {reply->headComplete, reply->complete, reply->status, reply->body,
          static_cast<bool>(reply->error)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned settings = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool replyToHead = (settings & 1) != 0;
  bool ends = (settings & 2) != 0;
  Outcome whole = run(input, replyToHead, ends, 0);
  Outcome pieces = run(input, replyToHead, ends, (settings >> 2) + 1);
  // Before the connection's end a fault inside a frame cut short may not be found yet, and
  // whether it is depends on where the reads ended.
  if (ends && !(whole == pieces)) std::abort();
  return 0;
}
