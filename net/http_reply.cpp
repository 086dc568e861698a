#include "net/http_reply.h"

#include <algorithm>
#include <new>

#include "base/ascii.h"
#include "sys/large_buffer.h"
#include "text/quoting.h"

namespace http {
namespace {

using ascii::equalsIgnoringCase;
using ascii::hexValue;
using ascii::isBlank;
using ascii::isDigit;
using ascii::isTokenChar;
using ascii::toLower;
using ascii::trimBlanks;

std::string_view dropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits a comma-separated field value into its non-empty, blank-trimmed elements.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

Error malformed(const std::string& what) {
  return Error(ErrorKind::protocol, "malformed HTTP reply: " + what);
}
Error malformedChunked(const std::string& what) {
  return Error(ErrorKind::protocol, "malformed chunked body: " + what);
}

}  // namespace

std::string quoted(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return quoting::quoted(text);
  std::string out = quoting::quoted(text.substr(0, maxBytes));
  out.insert(out.size() - 1, "...");
  return out;
}

const std::string* ReplyParser::findField(std::string_view name) const {
  for (const ReplyField& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

void ReplyParser::feed(std::string_view bytes) {
  try {
    feedUnchecked(bytes);
  } catch (const std::bad_alloc&) {
    fail(Error(ErrorKind::memory,
               headDone_ ? "out of memory after " + std::to_string(body_.size()) + " body bytes"
                         : std::string("out of memory reading the reply headers")));
  }
}

void ReplyParser::feedUnchecked(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::done:
      case State::failed:
        return;
      case State::head:
        consumeHead(bytes);
        break;
      default:
        consumeBody(bytes);
        break;
    }
  }
}

void ReplyParser::finish() {
  switch (state_) {
    case State::head:
      fail(Error(ErrorKind::protocol, sawAnyByte_
                                          ? "connection closed before the end of the reply headers"
                                          : "server closed the connection without replying"));
      break;
    case State::closeBody:
      finishBody();
      break;
    case State::lengthBody:
      fail(Error(ErrorKind::protocol, "connection closed after " + std::to_string(received_) +
                                          " of " + std::to_string(declared_) + " body bytes"));
      break;
    case State::chunkLine:
    case State::chunkData:
    case State::chunkEnd:
    case State::trailer:
      fail(Error(ErrorKind::protocol, "connection closed inside the chunked body"));
      break;
    case State::done:
    case State::failed:
      break;
  }
}

void ReplyParser::fail(Error error) {
  error_ = std::move(error);
  state_ = State::failed;
}

void ReplyParser::failTooLarge() {
  bodyTooLarge_ = true;
  fail(Error(ErrorKind::protocol, "reply body larger than the limit of " +
                                      std::to_string(settings_.maxBodyBytes) + " bytes"));
}

// Takes bytes up to and including the next line feed. A line that arrives whole is parsed
// in place; only a line split across pieces is gathered in line_.
void ReplyParser::consumeHead(std::string_view& bytes) {
  sawAnyByte_ = true;
  std::size_t lf = bytes.find('\n');
  std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  headBytes_ += take;
  if (headBytes_ > kMaxHeadBytes) {
    fail(malformed("reply head longer than " + std::to_string(kMaxHeadBytes) + " bytes"));
    return;
  }
  if (lf == std::string_view::npos) {
    line_.append(bytes);
    bytes = {};
    return;
  }
  Error error;
  if (line_.empty()) {
    error = takeHeadLine(keepHeadLine(dropCr(bytes.substr(0, lf))));
  } else {
    line_.append(bytes.substr(0, lf));
    error = takeHeadLine(keepHeadLine(dropCr(line_)));
    line_.clear();
  }
  bytes.remove_prefix(take);
  if (error) fail(std::move(error));
}

std::string_view ReplyParser::keepHeadLine(std::string_view line) {
  if (settings_.keepHeadText && headText_.size() + line.size() < 4 * kMaxHeadBytes) {
    headText_ += line;
    headText_ += '\n';
  }
  return line;
}

Error ReplyParser::takeHeadLine(std::string_view line) {
  if (!haveStatusLine_) {
    // HTTP/1.x SP 3DIGIT [SP reason-phrase]
    if (line.size() < 12 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
      return malformed("invalid status line " + quoted(line));
    }
    if (line[5] != '1')
      return malformed("unsupported protocol version " + quoted(line.substr(0, 8)));
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100) return malformed("invalid status code " + quoted(line.substr(9, 3)));
    status_ = status;
    haveStatusLine_ = true;
    return Error();
  }
  if (line.empty()) {  // end of the head
    if (status_ < 200 && status_ != 101) {
      // Interim reply: the final one follows on the same connection.
      haveStatusLine_ = false;
      status_ = 0;
      fields_.clear();
      headBytes_ = 0;
      return Error();
    }
    Error error = startBody();
    headDone_ = !error;
    return error;
  }
  if (isBlank(line.front())) {
    // Obsolete line folding: the line continues the previous field's value.
    if (fields_.empty()) return malformed("folded line before any header " + quoted(line));
    std::string_view more = trimBlanks(line);
    std::string& value = fields_.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return Error();
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return malformed("header line without a colon " + quoted(line));
  std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return malformed("invalid header name " + quoted(name));
  }
  fields_.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
  return Error();
}

namespace {

// Most bytes reserved up front for a body of declared length: the length is the server's
// word, and a longer body still grows as it arrives.
constexpr std::uint64_t kMaxBodyReserve = std::uint64_t{256} << 20;

// Room for a body of declared length before it arrives, so that it is received into one
// buffer rather than one that doubles, and is copied, as it grows. The pages are touched
// only as bytes arrive. A hint: when memory is refused, the body grows as usual.
void reserveDeclaredBody(std::string& body, std::uint64_t length) {
  try {
    large_buffer::grow(body, static_cast<std::size_t>(std::min(length, kMaxBodyReserve)));
  } catch (const std::bad_alloc&) {
  }
}

// A single "gzip" (or "x-gzip") content coding.
bool isGzipCoding(std::string_view coding) {
  std::vector<std::string_view> codings = listElements(coding);
  return codings.size() == 1 &&
         (equalsIgnoringCase(codings[0], "gzip") || equalsIgnoringCase(codings[0], "x-gzip"));
}

// The length that every element of a (joined) Content-Length value agrees on.
Result<std::uint64_t> contentLength(std::string_view lengths) {
  bool first = true;
  std::uint64_t length = 0;
  for (std::string_view element : listElements(lengths)) {
    std::uint64_t value = 0;
    if (element.size() > 18 || !std::all_of(element.begin(), element.end(), isDigit)) {
      return malformed("invalid Content-Length " + quoted(element));
    }
    for (char c : element) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (!first && value != length)
      return malformed("conflicting Content-Length values " + quoted(lengths));
    length = value;
    first = false;
  }
  if (first) return malformed("invalid Content-Length " + quoted(lengths));
  return length;
}

// The size of a chunk-size line: chunk-size [ BWS ";" chunk-ext ].
Result<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
    if (size >> 60 != 0) return malformedChunked("chunk size too large " + quoted(line));
    size = size * 16 + static_cast<std::uint64_t>(hexValue(line[digits]));
  }
  std::string_view rest = trimBlanks(line.substr(digits));
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
    return malformedChunked("invalid chunk size " + quoted(line));
  }
  return size;
}

}  // namespace

std::pair<bool, std::string> ReplyParser::joinedField(std::string_view name) const {
  std::string all;
  bool any = false;
  for (const ReplyField& field : fields_) {
    if (!equalsIgnoringCase(field.name, name)) continue;
    if (any) all += ',';
    all += field.value;
    any = true;
  }
  return {any, std::move(all)};
}

Error ReplyParser::startBody() {
  if (settings_.replyToHead || status_ < 200 || status_ == 204 || status_ == 304) {
    state_ = State::done;
    return Error();
  }

  {
    auto [present, coding] = joinedField("Content-Encoding");
    gzip_ = present && isGzipCoding(coding);
  }
  if (gzip_ && settings_.maxBodyBytes != 0) {
    decoder_.limitOutput(static_cast<std::size_t>(settings_.maxBodyBytes));
  }

  if (auto [present, coding] = joinedField("Transfer-Encoding"); present) {
    std::vector<std::string_view> codings = listElements(coding);
    if (codings.size() != 1 || !equalsIgnoringCase(codings[0], "chunked")) {
      return malformed("unsupported Transfer-Encoding " + quoted(coding));
    }
    state_ = State::chunkLine;  // a Content-Length beside it is ignored
    return Error();
  }

  if (auto [present, lengths] = joinedField("Content-Length"); present) {
    Result<std::uint64_t> length = contentLength(lengths);
    if (!length.ok()) return length.error;
    declared_ = remaining_ = length.value;
    state_ = State::lengthBody;
    if (!gzip_ && settings_.maxBodyBytes != 0 && length.value > settings_.maxBodyBytes) {
      // Refused before a byte of it is taken.
      failTooLarge();
      return Error();
    }
    if (!gzip_) reserveDeclaredBody(body_, length.value);
    if (length.value == 0) finishBody();
    return Error();
  }

  state_ = State::closeBody;
  return Error();
}

void ReplyParser::consumeBody(std::string_view& bytes) {
  switch (state_) {
    case State::lengthBody:
    case State::chunkData:
      consumeCounted(bytes);
      return;
    case State::closeBody:
      emit(bytes);
      bytes = {};
      return;
    case State::chunkEnd:
      consumeChunkEnd(bytes);
      return;
    case State::chunkLine:
    case State::trailer:
      consumeChunkedLine(bytes);
      return;
    default:
      return;
  }
}

void ReplyParser::consumeCounted(std::string_view& bytes) {
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  emit(bytes.substr(0, n));
  bytes.remove_prefix(n);
  remaining_ -= n;
  if (remaining_ != 0) return;
  if (state_ == State::lengthBody) {
    finishBody();
  } else if (state_ == State::chunkData) {
    state_ = State::chunkEnd;
    chunkEndSawCr_ = false;
  }
}

void ReplyParser::consumeChunkEnd(std::string_view& bytes) {
  char c = bytes.front();
  if (c == '\r' && !chunkEndSawCr_) {
    chunkEndSawCr_ = true;
    bytes.remove_prefix(1);
  } else if (c == '\n') {
    state_ = State::chunkLine;
    bytes.remove_prefix(1);
  } else {
    fail(malformedChunked("no line break after chunk data"));
  }
}

void ReplyParser::consumeChunkedLine(std::string_view& bytes) {
  bool trailer = state_ == State::trailer;
  std::size_t lf = bytes.find('\n');
  std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  headBytes_ += take;
  if (trailer && headBytes_ > kMaxHeadBytes) {
    fail(malformedChunked("trailer section longer than " + std::to_string(kMaxHeadBytes) +
                          " bytes"));
    return;
  }
  if (!trailer && headBytes_ > kMaxChunkLineBytes) {
    fail(malformedChunked("chunk-size line longer than " + std::to_string(kMaxChunkLineBytes) +
                          " bytes"));
    return;
  }
  if (lf == std::string_view::npos) {
    line_.append(bytes);
    bytes = {};
    return;
  }
  line_.append(bytes.substr(0, lf));
  bytes.remove_prefix(take);
  if (trailer) {
    takeTrailerLine(dropCr(line_));
  } else {
    takeChunkSizeLine(dropCr(line_));
  }
}

void ReplyParser::takeTrailerLine(std::string_view line) {
  // Trailer fields are not used.
  bool last = line.empty();
  if (last) finishBody();
  line_.clear();
  if (last) headBytes_ = 0;
}

void ReplyParser::takeChunkSizeLine(std::string_view line) {
  Result<std::uint64_t> size = chunkSize(line);
  if (!size.ok()) {
    fail(size.error);
    return;
  }
  line_.clear();
  headBytes_ = 0;
  if (size.value == 0) {
    state_ = State::trailer;
  } else {
    remaining_ = size.value;
    state_ = State::chunkData;
  }
}

void ReplyParser::emit(std::string_view bytes) {
  received_ += bytes.size();
  if (gzip_) {
    if (Error error = decoder_.decode(bytes, body_)) {
      if (decoder_.outputLimitReached()) {
        failTooLarge();
      } else {
        fail(std::move(error));
      }
    }
  } else {
    if (settings_.maxBodyBytes != 0 && body_.size() + bytes.size() > settings_.maxBodyBytes) {
      // The body keeps the bytes up to the limit, however the input was cut into pieces.
      body_.append(bytes.substr(0, settings_.maxBodyBytes - body_.size()));
      failTooLarge();
      return;
    }
    large_buffer::grow(body_, bytes.size());
    body_.append(bytes);
  }
}

void ReplyParser::finishBody() {
  if (gzip_) {
    if (Error error = decoder_.finish()) {
      fail(std::move(error));
      return;
    }
  }
  state_ = State::done;
}

}  // namespace http
