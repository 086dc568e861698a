// The server side of HTTP/1.1 framing (RFC 9112): a request's head (request line and header
// fields) read from the bytes received so far, and a chunked body decoded as it arrives.
// Both are strict where the framing decides where one request ends and the next begins:
// Content-Length is digits only and every value the same, a Transfer-Encoding other than
// chunked is refused, obsolete line folding is refused. A line may end in CRLF or in a bare
// LF (the CR before the LF is dropped); a CR anywhere else refuses the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct RequestLimits {
  std::size_t headBytes = 16384;  // request line, header fields and the blank line
  std::size_t fieldCount = 100;
};

enum class BodyFraming { none, length, chunked };

// A parsed head; its texts are views into the bytes it was read from.
struct RequestHead {
  std::string_view method;
  std::string_view target;   // as sent, never decoded
  std::string_view version;  // "HTTP/1.1"
  int minorVersion = 1;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // in the order received
  BodyFraming framing = BodyFraming::none;
  // The Content-Length for length; UINT64_MAX when it is too large to hold.
  std::uint64_t contentLength = 0;
  bool keepAlive = true;         // the connection may carry another request after this one
  bool closeAfterReply = false;  // the framing is distrusted: close after the reply
  bool expectContinue = false;   // "Expect: 100-continue"

  // The value of the first field named `name` (any case), or an empty view.
  std::string_view field(std::string_view name) const;
  // After the bytes the head was read from, starting at `from`, were copied to `to`: points
  // the head's views into the copy.
  void moveViews(const char* from, const char* to);
  // The target up to its query; of an absolute-form target ("http://host/a?b", which a
  // server must accept), the path after its authority ("/" when it has none).
  std::string_view path() const;
  // The target's query, without the '?'; empty without one.
  std::string_view query() const;
};

enum class HeadState { incomplete, complete, refused };

struct HeadParse {
  HeadState state = HeadState::incomplete;
  std::size_t consumed = 0;  // complete: the head's bytes, blank line included
  // complete: the head; refused, and incomplete once the request line is whole: the
  // method, target and version as far as the request line held them, for the log.
  RequestHead head;
  int status = 0;       // refused: the status of the refusal (400, 414, 431, 501, 505)
  std::string message;  // refused: why, in a sentence without a period
};

// Reads the head at the start of `bytes`, which holds everything received so far. A head
// that is incomplete but already breaks the rules, or outgrows the limits, is refused at
// once. Empty lines before the request line are skipped.
HeadParse parseRequestHead(std::string_view bytes, const RequestLimits& limits = {});

// A chunked body, decoded piece by piece as it arrives: chunk sizes in hexadecimal with
// optional extensions (skipped), the last chunk, then trailer fields (skipped).
class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of the input used
    bool done = false;         // the body ended, trailer section included
    std::string error;         // not empty: the body is malformed, the connection must close
  };

  // Decodes from `input`; data bytes are appended to `out` unless it is null. Stops at the
  // body's end, leaving what follows unconsumed.
  Step feed(std::string_view input, std::string* out);

  // Data bytes decoded so far.
  std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  // sizeBlank: blanks after the size, before ';'.
  enum class State { size, sizeBlank, extension, data, dataEnd, trailer, done };
  bool takeControlByte(char c, std::string& error);
  bool takeSizeByte(char c, std::string& error);
  bool takeTrailerByte(char c, std::string& error);

  State state_ = State::size;
  std::uint64_t size_ = 0;      // of the chunk being read
  std::uint64_t left_ = 0;      // data bytes of the chunk still to come
  std::size_t sizeDigits_ = 0;  // digits of the size line so far
  std::size_t lineBytes_ = 0;   // bytes of the extension or trailer line so far
  std::size_t trailerBytes_ = 0;
  bool sawCr_ = false;  // the previous byte was a CR
  std::uint64_t dataBytes_ = 0;
};

}  // namespace http
