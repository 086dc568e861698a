// Incremental parser of one HTTP/1.1 reply as a client receives it (RFC 9112): status
// line, header fields, and the body delimited by Content-Length, by the chunked transfer
// coding (trailer fields are read and dropped) or by the end of the connection. Interim
// 1xx replies are skipped. A "gzip" content coding is decoded on the fly.
//
// Bytes may arrive in pieces of any size; the work is linear in the input, and memory
// grows only with the body (the head, each chunk-size line and the trailers are bounded).
// No input makes the parser crash, loop or overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/gzip.h"

namespace http {

// Most bytes accepted for one reply head (status line and header lines, line breaks
// included), and likewise for the trailer section of a chunked body.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{1024} * 1024;
// Most bytes accepted for one chunk-size line (chunk extensions included).
inline constexpr std::size_t kMaxChunkLineBytes = std::size_t{64} * 1024;

struct ReplyField {
  std::string name;   // as received
  std::string value;  // leading and trailing blanks removed; folded lines joined by " "
};

class ReplyParser {
 public:
  struct Settings {
    bool replyToHead = false;   // the request was HEAD: the final reply has no body
    bool keepHeadText = false;  // keep the head lines as received, for headText()
    // Most body bytes accepted, counted after decoding (so a small gzip body that expands
    // past it is refused too); 0: no limit. A larger body fails the reply with
    // bodyTooLarge() set, having kept at most this many bytes (and one more).
    std::uint64_t maxBodyBytes = 0;
  };

  ReplyParser() = default;
  explicit ReplyParser(Settings settings) : settings_(settings) {}

  // Consumes the next received bytes. Bytes after the end of the reply are ignored, as is
  // everything after a failure.
  void feed(std::string_view bytes);

  // The connection has ended: completes a body delimited by the connection's end, and
  // fails any other reply that is not complete yet.
  void finish();

  // The final (non-1xx) status line and headers are in.
  bool headComplete() const { return headDone_; }
  // The whole reply is in, body decoded.
  bool complete() const { return state_ == State::done; }
  // Set when parsing stopped. Before headComplete() it is one of
  //   "server closed the connection without replying"
  //   "connection closed before the end of the reply headers"
  //   "malformed HTTP reply: <what>"
  //   "out of memory reading the reply headers"
  // and after it a reason why the body is partial, for example
  //   "connection closed after 10 of 125 body bytes", "connection closed inside the
  //   chunked body", "malformed chunked body: <what>", "corrupt gzip data: <zlib's
  //   reason>", "gzip data cut short", "out of memory after N body bytes", "reply body
  //   larger than the limit of N bytes" (see bodyTooLarge()).
  // The body then holds every byte received (and decoded) before the failure.
  const Error& error() const { return error_; }
  // The reply failed because its body (decoded) is larger than Settings::maxBodyBytes.
  bool bodyTooLarge() const { return bodyTooLarge_; }

  int status() const { return status_; }
  const std::vector<ReplyField>& fields() const { return fields_; }
  // The value of the first field named `name` (compared case-insensitively), or null.
  const std::string* findField(std::string_view name) const;

  std::string& body() { return body_; }

  // With Settings::keepHeadText: every head line taken so far (interim replies' heads too),
  // each without its CR and ended by one line feed, the blank line that ends a head
  // included. Kept up to kMaxHeadBytes * 4 bytes; later lines are dropped.
  const std::string& headText() const { return headText_; }

 private:
  enum class State {
    head,
    lengthBody,
    closeBody,
    chunkLine,
    chunkData,
    chunkEnd,
    trailer,
    done,
    failed
  };

  void feedUnchecked(std::string_view bytes);
  void consumeHead(std::string_view& bytes);
  void consumeBody(std::string_view& bytes);
  void consumeCounted(std::string_view& bytes);      // Content-Length body or chunk data
  void consumeChunkEnd(std::string_view& bytes);     // the line break after chunk data
  void consumeChunkedLine(std::string_view& bytes);  // a chunk-size or trailer line
  void takeChunkSizeLine(std::string_view line);
  void takeTrailerLine(std::string_view line);
  // All values of a (repeated) field joined by ",", and whether there was one.
  std::pair<bool, std::string> joinedField(std::string_view name) const;
  std::string_view keepHeadLine(std::string_view line);
  Error takeHeadLine(std::string_view line);
  Error startBody();
  void emit(std::string_view bytes);
  void finishBody();
  void fail(Error error);
  void failTooLarge();

  Settings settings_;
  State state_ = State::head;
  Error error_;

  // Head.
  std::string line_;           // the incomplete line being received
  std::size_t headBytes_ = 0;  // bytes of the current head (or trailer section) so far
  bool sawAnyByte_ = false;
  bool haveStatusLine_ = false;
  bool headDone_ = false;
  int status_ = 0;
  std::vector<ReplyField> fields_;
  std::string headText_;

  // Body.
  std::uint64_t remaining_ = 0;  // of the Content-Length body or the current chunk
  std::uint64_t declared_ = 0;   // Content-Length
  std::uint64_t received_ = 0;   // body bytes received (before decoding)
  bool chunkEndSawCr_ = false;
  bool gzip_ = false;
  bool bodyTooLarge_ = false;
  gzip::Decoder decoder_;
  std::string body_;
};

// `text` in double quotes for an error description, as one line, written as quoting::quoted
// writes it: printable characters as they are, the rest escaped (\n, \x1b, \u202e, \xff).
// Text longer than `maxBytes` is cut there and marked with "..." inside the quotes.
std::string quoted(std::string_view text, std::size_t maxBytes = 64);

}  // namespace http
