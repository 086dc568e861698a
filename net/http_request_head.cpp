#include "net/http_request_head.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace http {
namespace {

constexpr std::size_t kNoPosition = std::string_view::npos;
constexpr std::size_t kLongestChunkLine = 4096;  // a size line with its extensions
constexpr std::size_t kLongestTrailer = 16384;   // all trailer fields together
constexpr std::size_t kLargestSizeDigits = 15;   // 2^60: far more than any body taken

// Calls `visit` with each element of a comma-separated list (RFC 9110 5.6.1), trimmed,
// empty ones skipped, until it returns false; returns how many it was called with.
template <typename Visit>
std::size_t forEachElement(std::string_view text, Visit visit) {
  std::size_t visited = 0;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view element = ascii::trimBlanks(text.substr(0, comma));
    if (!element.empty()) {
      ++visited;
      if (!visit(element)) return visited;
    }
    if (comma == kNoPosition) return visited;
    text.remove_prefix(comma + 1);
  }
}

// A line of the head: its text without the line end, and where the next line starts.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

std::optional<Line> lineAt(std::string_view bytes, std::size_t at) {
  std::size_t feed = bytes.find('\n', at);
  if (feed == kNoPosition) return std::nullopt;
  std::string_view text = bytes.substr(at, feed - at);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, feed + 1};
}

HeadParse refusal(int status, std::string message, const RequestHead& head) {
  HeadParse parse;
  parse.state = HeadState::refused;
  parse.status = status;
  parse.message = std::move(message);
  parse.head.method = head.method;
  parse.head.target = head.target;
  parse.head.version = head.version;
  return parse;
}

// Splits "METHOD TARGET VERSION" into `head` as far as it goes; false unless it is exactly
// three parts with one space between each.
bool splitRequestLine(std::string_view line, RequestHead& head) {
  std::size_t first = line.find(' ');
  head.method = line.substr(0, first);
  if (first == kNoPosition) return false;
  std::size_t second = line.find(' ', first + 1);
  head.target = line.substr(first + 1, second == kNoPosition ? kNoPosition : second - first - 1);
  if (second == kNoPosition) return false;
  head.version = line.substr(second + 1);
  return ascii::isToken(head.method) && !head.target.empty() &&
         head.version.find(' ') == kNoPosition;
}

// The request line into `head`; a refusal's status and message when it is not one.
std::optional<HeadParse> readRequestLine(std::string_view line, RequestHead& head) {
  if (line.find('\r') != kNoPosition || !splitRequestLine(line, head)) {
    return refusal(400, "malformed request line", head);
  }
  std::string_view version = head.version;
  if (version.size() != 8 || !version.starts_with("HTTP/") || !ascii::isDigit(version[5]) ||
      version[6] != '.' || !ascii::isDigit(version[7])) {
    return refusal(400, "malformed request line", head);
  }
  if (version[5] != '1') return refusal(505, "HTTP version not supported", head);
  head.minorVersion = version[7] - '0';
  return std::nullopt;
}

// One header field line into `head`; a refusal when it is not one.
std::optional<HeadParse> readField(std::string_view line, RequestHead& head) {
  if (ascii::isBlank(line.front())) {
    return refusal(400, "obsolete line folding in a header field", head);
  }
  std::size_t colon = line.find(':');
  if (colon == kNoPosition || !ascii::isToken(line.substr(0, colon))) {
    return refusal(400, "malformed header field", head);
  }
  std::string_view value = ascii::trimBlanks(line.substr(colon + 1));
  if (value.find('\r') != kNoPosition || value.find('\0') != kNoPosition) {
    return refusal(400, "malformed header field", head);
  }
  head.fields.emplace_back(line.substr(0, colon), value);
  return std::nullopt;
}

// Digits only, leading zeros dropped; nullopt for anything but digits.
std::optional<std::string_view> lengthDigits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), ascii::isDigit)) return std::nullopt;
  std::size_t zeros = text.find_first_not_of('0');
  return zeros == kNoPosition ? std::string_view("0") : text.substr(zeros);
}

std::uint64_t lengthValue(std::string_view digits) {
  if (digits.size() > 19) return UINT64_MAX;
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Every Content-Length field and list element must be digits and name the same length.
std::optional<HeadParse> readContentLength(RequestHead& head) {
  std::optional<std::string_view> agreed;
  const char* fault = nullptr;
  auto judge = [&](std::string_view element) {
    std::optional<std::string_view> digits = lengthDigits(element);
    if (!digits) {
      fault = "invalid Content-Length header";
    } else if (agreed && *agreed != *digits) {
      fault = "conflicting Content-Length headers";
    }
    agreed = digits;
    return fault == nullptr;
  };
  for (const auto& [name, value] : head.fields) {
    if (!ascii::equalsIgnoringCase(name, "Content-Length")) continue;
    if (forEachElement(value, judge) == 0) fault = "invalid Content-Length header";
    if (fault != nullptr) return refusal(400, fault, head);
  }
  if (agreed) {
    head.framing = BodyFraming::length;
    head.contentLength = lengthValue(*agreed);
  }
  return std::nullopt;
}

// Transfer-Encoding: chunked, once and last, and no other coding (none is supported).
std::optional<HeadParse> readTransferEncoding(RequestHead& head) {
  if (head.minorVersion == 0) {
    return refusal(400, "Transfer-Encoding in an HTTP/1.0 request", head);
  }
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.fields) {
    if (!ascii::equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    forEachElement(value, [&codings](std::string_view coding) {
      codings.push_back(coding);
      return true;
    });
  }
  if (codings.empty() || !ascii::equalsIgnoringCase(codings.back(), "chunked")) {
    return refusal(400, "chunked is not the final transfer coding", head);
  }
  codings.pop_back();
  bool chunkedTwice = std::any_of(codings.begin(), codings.end(), [](std::string_view coding) {
    return ascii::equalsIgnoringCase(coding, "chunked");
  });
  if (chunkedTwice) return refusal(400, "chunked applied more than once", head);
  if (!codings.empty()) {
    return refusal(501, "transfer coding not supported: " + std::string(codings.front()), head);
  }
  head.framing = BodyFraming::chunked;
  return std::nullopt;
}

// How the body is framed and whether the connection stays open (RFC 9112 6.3, 9.3).
// What the fields say about the connection: Connection (close, keep-alive) and Expect; and
// how many fields of the framing ones there are.
struct FieldCounts {
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  std::size_t codings = 0;
};

FieldCounts readConnectionFields(RequestHead& head) {
  FieldCounts counts;
  head.keepAlive = head.minorVersion >= 1;
  auto option = [&head](std::string_view element) {
    if (ascii::equalsIgnoringCase(element, "close")) head.keepAlive = false;
    if (ascii::equalsIgnoringCase(element, "keep-alive") && head.minorVersion == 0) {
      head.keepAlive = true;
    }
    return true;
  };
  for (const auto& [name, value] : head.fields) {
    if (ascii::equalsIgnoringCase(name, "Host")) {
      ++counts.hosts;
    } else if (ascii::equalsIgnoringCase(name, "Content-Length")) {
      ++counts.lengths;
    } else if (ascii::equalsIgnoringCase(name, "Transfer-Encoding")) {
      ++counts.codings;
    } else if (ascii::equalsIgnoringCase(name, "Connection")) {
      forEachElement(value, option);
    } else if (ascii::equalsIgnoringCase(name, "Expect")) {
      head.expectContinue = head.expectContinue || ascii::equalsIgnoringCase(value, "100-continue");
    }
  }
  return counts;
}

// How the body is framed and whether the connection stays open (RFC 9112 6.3, 9.3).
std::optional<HeadParse> readFraming(RequestHead& head) {
  FieldCounts counts = readConnectionFields(head);
  if (head.minorVersion >= 1 && counts.hosts != 1) {
    return refusal(400, counts.hosts == 0 ? "no Host header" : "more than one Host header", head);
  }
  if (counts.codings > 0) {
    if (std::optional<HeadParse> refused = readTransferEncoding(head)) return refused;
    // A length beside the coding is overridden by it, but tells of a sender that may frame
    // differently from this server: the connection ends after the reply.
    head.closeAfterReply = counts.lengths > 0;
  } else if (counts.lengths > 0) {
    return readContentLength(head);
  }
  return std::nullopt;
}

// The refusal of a head that has not ended within the limits.
HeadParse overLimit(const RequestHead& head, bool requestLineSeen, const RequestLimits& limits) {
  if (!requestLineSeen) return refusal(414, "request target too long", head);
  return refusal(431, "request header fields over " + std::to_string(limits.headBytes) + " bytes",
                 head);
}

}  // namespace

std::string_view RequestHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (ascii::equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

void RequestHead::moveViews(const char* from, const char* to) {
  auto moved = [from, to](std::string_view& view) {
    view = view.empty() ? std::string_view()
                        : std::string_view(to + (view.data() - from), view.size());
  };
  moved(method);
  moved(target);
  moved(version);
  for (auto& [name, value] : fields) {
    moved(name);
    moved(value);
  }
}

std::string_view RequestHead::path() const {
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (path.size() < scheme.size() ||
        !ascii::equalsIgnoringCase(path.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::size_t slash = path.find('/', scheme.size());
    return slash == kNoPosition ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

std::string_view RequestHead::query() const {
  std::size_t mark = target.find('?');
  return mark == kNoPosition ? std::string_view() : target.substr(mark + 1);
}

HeadParse parseRequestHead(std::string_view bytes, const RequestLimits& limits) {
  RequestHead head;
  std::size_t at = 0;
  std::optional<Line> line = lineAt(bytes, at);
  // Empty lines before the request line are skipped (RFC 9112 2.2), a few of them.
  for (int skipped = 0; line && line->text.empty() && skipped < 4; ++skipped) {
    at = line->next;
    line = lineAt(bytes, at);
  }
  if (!line) {
    return bytes.size() > limits.headBytes ? overLimit(head, false, limits) : HeadParse{};
  }
  if (std::optional<HeadParse> refused = readRequestLine(line->text, head)) return *refused;
  if (line->next > limits.headBytes) return overLimit(head, false, limits);
  for (at = line->next; (line = lineAt(bytes, at)) && !line->text.empty(); at = line->next) {
    if (line->next > limits.headBytes || head.fields.size() >= limits.fieldCount) {
      return overLimit(head, true, limits);
    }
    if (std::optional<HeadParse> refused = readField(line->text, head)) return *refused;
  }
  if (!line) {
    if (bytes.size() > limits.headBytes) return overLimit(head, true, limits);
    HeadParse incomplete;  // with its request line, for the log of a request never finished
    incomplete.head.method = head.method;
    incomplete.head.target = head.target;
    incomplete.head.version = head.version;
    return incomplete;
  }
  if (line->next > limits.headBytes) return overLimit(head, true, limits);
  if (std::optional<HeadParse> refused = readFraming(head)) return *refused;
  HeadParse parse;
  parse.state = HeadState::complete;
  parse.consumed = line->next;
  parse.head = std::move(head);
  return parse;
}

// The bytes around a line end: a CR must be followed by its LF. Returns true when `c` ended
// the line.
bool ChunkedDecoder::takeControlByte(char c, std::string& error) {
  if (sawCr_ && c != '\n') {
    error = "CR without LF in a chunked body";
    return false;
  }
  sawCr_ = c == '\r';
  return c == '\n';
}

// A byte of a size line (or of its extensions); false on a malformed line.
bool ChunkedDecoder::takeSizeByte(char c, std::string& error) {
  if (c == '\r' || c == '\n' || sawCr_) {
    if (!takeControlByte(c, error)) return error.empty();
    if (sizeDigits_ == 0) {
      error = "malformed chunk size";
      return false;
    }
    left_ = size_;
    state_ = size_ == 0 ? State::trailer : State::data;
    lineBytes_ = 0;
    return true;
  }
  if (++lineBytes_ > kLongestChunkLine) {
    error = "chunk size line too long";
    return false;
  }
  if (state_ == State::extension) return true;
  if (c == ';' || (ascii::isBlank(c) && sizeDigits_ > 0)) {
    state_ = c == ';' ? State::extension : State::sizeBlank;
    return true;
  }
  if (state_ == State::sizeBlank) {
    error = "malformed chunk size";
    return false;
  }
  int digit = ascii::hexValue(c);
  if (digit < 0) {
    error = "malformed chunk size";
    return false;
  }
  if (++sizeDigits_ > kLargestSizeDigits) {
    error = "chunk size too large";
    return false;
  }
  size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
  return true;
}

// A byte of the trailer section; an empty line ends the body.
bool ChunkedDecoder::takeTrailerByte(char c, std::string& error) {
  if (++trailerBytes_ > kLongestTrailer) {
    error = "trailer fields too long";
    return false;
  }
  if (c == '\r' || c == '\n' || sawCr_) {
    if (!takeControlByte(c, error)) return error.empty();
    if (lineBytes_ == 0) state_ = State::done;
    lineBytes_ = 0;
    return true;
  }
  ++lineBytes_;
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view input, std::string* out) {
  Step step;
  while (step.consumed < input.size() && state_ != State::done) {
    if (state_ == State::data) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size() - step.consumed));
      if (out != nullptr) out->append(input.substr(step.consumed, take));
      step.consumed += take;
      left_ -= take;
      dataBytes_ += take;
      if (left_ == 0) state_ = State::dataEnd;
      continue;
    }
    char c = input[step.consumed++];
    bool fine = true;
    if (state_ == State::dataEnd) {
      if (c != '\r' && c != '\n') {
        step.error = "chunk data not followed by a line end";
        return step;
      }
      if (takeControlByte(c, step.error)) {
        state_ = State::size;
        size_ = 0;
        sizeDigits_ = 0;
      }
      fine = step.error.empty();
    } else if (state_ == State::trailer) {
      fine = takeTrailerByte(c, step.error);
    } else {
      fine = takeSizeByte(c, step.error);
    }
    if (!fine) return step;
  }
  step.done = state_ == State::done;
  return step;
}

}  // namespace http
