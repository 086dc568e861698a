#include "tools/device_login_server/request_exchange.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "tools/device_login_server/reply_writer.h"

namespace server {
namespace {

Answer tooLarge() {
  return refusal(413, "request body over " + std::to_string(kMaxBodyBytes) + " bytes",
                 Outcome::tooLarge);
}

Answer notFound() {
  Answer answer = refusal(404, "no such endpoint", Outcome::notFound);
  answer.note = "no such endpoint";
  return answer;
}

Answer methodNotAllowed(std::string_view method, std::string_view allowed) {
  Answer answer =
      refusal(405, "method " + std::string(method) + " not allowed, use " + std::string(allowed),
              Outcome::method);
  answer.allow = allowed;
  answer.note = "method not allowed";
  return answer;
}

Answer healthy() {
  Answer answer;
  answer.body = "ok";
  answer.plainText = true;
  answer.outcome = Outcome::healthy;
  answer.note = "healthy";
  return answer;
}

// The refusal of a head that is not HTTP/1.1 as this server reads it; the connection ends
// after it, since where the next request would start is unknown.
Answer headRefusal(const http::HeadParse& parse) {
  Outcome outcome = Outcome::malformed;
  if (parse.status == 413 || parse.status == 414 || parse.status == 431) {
    outcome = Outcome::tooLarge;
  } else if (parse.message.find("Content-Length") != std::string::npos ||
             parse.message.find("chunked") != std::string::npos ||
             parse.message.find("transfer coding") != std::string::npos) {
    outcome = Outcome::framing;
  }
  Answer answer = refusal(parse.status, parse.message, outcome);
  answer.close = true;
  return answer;
}

// The refusal of a Content-Length too large to hold in 64 bits: nothing can frame the body,
// so, as with any framing fault, the connection ends after it.
Answer lengthTooLarge() {
  Answer answer = refusal(400, "Content-Length too large", Outcome::framing);
  answer.close = true;
  return answer;
}

// The redirect counter in the query, 0 without a usable one.
int redirectCounter(std::string_view query) {
  while (!query.empty()) {
    std::size_t end = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (!pair.starts_with("redirect=")) continue;
    std::string_view digits = pair.substr(9);
    int value = 0;
    auto [stop, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (failure != std::errc() || stop != digits.data() + digits.size() || value < 0 ||
        value > 1000) {
      return 0;
    }
    return value;
  }
  return 0;
}

bool acceptsGzip(const http::RequestHead& head) {
  std::string lowered(head.field("Accept-Encoding"));
  for (char& c : lowered) c = ascii::toLower(c);
  return lowered.find("gzip") != std::string::npos;
}

}  // namespace

RequestExchange::RequestExchange(std::string client) {
  record_.start = std::chrono::system_clock::now();
  record_.client = std::move(client);
}

bool RequestExchange::advance(std::string& input, std::string& out,
                              const ExchangeServices& services, bool stopping,
                              std::string_view date) {
  if (stage_ == Stage::head && !readHead(input, out, stopping, date)) return false;
  if (stage_ == Stage::body && !readBody(input, out, stopping, date)) return false;
  if (stage_ != Stage::answered) send(answerFor(services), out, stopping, date);
  return true;
}

// The head, once it is all there: the route and how the body comes. Returns false while it
// is incomplete; a head that earns a refusal is answered at once.
bool RequestExchange::readHead(std::string& input, std::string& out, bool stopping,
                               std::string_view date) {
  http::HeadParse parse = http::parseRequestHead(input);
  if (parse.state == http::HeadState::incomplete) {
    if (record_.method.empty() && !parse.head.method.empty()) {
      record_.method = parse.head.method;  // for the log, should the head never be finished
      record_.target = parse.head.target;
      record_.version = parse.head.version;
    }
    return false;
  }
  if (parse.state == http::HeadState::refused) {
    record_.method = parse.head.method;
    record_.target = parse.head.target;
    record_.version = parse.head.version;
    headRequest_ = parse.head.method == "HEAD";
    send(headRefusal(parse), out, stopping, date);
    return true;
  }
  headText_.assign(input, 0, parse.consumed);
  head_ = std::move(parse.head);
  head_.moveViews(input.data(), headText_.data());
  input.erase(0, parse.consumed);
  record_.method = head_.method;
  record_.target = head_.target;
  record_.version = head_.version;
  headRequest_ = head_.method == "HEAD";
  close_ = !head_.keepAlive || head_.closeAfterReply;
  // The framing is judged before the route: a fault is refused alike on every path.
  if (head_.framing == http::BodyFraming::length && head_.contentLength == UINT64_MAX) {
    send(lengthTooLarge(), out, stopping, date);
    return true;
  }
  std::string_view path = head_.path();
  if (path == kLoginPath) {
    route_ = head_.method == "POST" ? Route::login : Route::methodNotAllowed;
  } else if (path == kHealthPath) {
    route_ = head_.method == "GET" ? Route::health : Route::methodNotAllowed;
  }
  stage_ = Stage::body;
  remaining_ = head_.framing == http::BodyFraming::length ? head_.contentLength : 0;
  // A body over the limit is refused before it is read when the client waits for
  // "100 Continue" or announces more than is drained; the connection then ends, since the
  // body would follow. Bodies up to kDrainBytes are read and dropped first: answering while
  // the client still sends would reset the connection and could destroy the answer.
  if (remaining_ > kMaxBodyBytes && (head_.expectContinue || remaining_ > kDrainBytes)) {
    tooLarge_ = true;
    close_ = true;
    send(answerFor(ExchangeServices{}), out, stopping, date);
    return true;
  }
  bool bodyComes = head_.framing == http::BodyFraming::chunked || remaining_ > 0;
  if (head_.expectContinue && bodyComes && input.empty()) out += kContinue;
  return true;
}

// The body as far as it has come; false until it is complete or answered.
bool RequestExchange::readBody(std::string& input, std::string& out, bool stopping,
                               std::string_view date) {
  if (head_.framing != http::BodyFraming::chunked) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    keep(std::string_view(input).substr(0, take));
    input.erase(0, take);
    remaining_ -= take;
    return remaining_ == 0;
  }
  bool kept = route_ == Route::login && !tooLarge_;
  http::ChunkedDecoder::Step step = chunks_.feed(input, kept ? &body_ : nullptr);
  input.erase(0, step.consumed);
  received_ = chunks_.dataBytes();
  if (kept && body_.size() > kMaxBodyBytes) {
    tooLarge_ = true;
    std::string().swap(body_);
  }
  if (!step.error.empty()) {
    close_ = true;
    send(refusal(400, "malformed chunked body: " + step.error, Outcome::framing), out, stopping,
         date);
    return true;
  }
  if (received_ > kDrainBytes) {  // the rest is not read: the connection ends after the reply
    tooLarge_ = true;
    close_ = true;
    send(answerFor(ExchangeServices{}), out, stopping, date);
    return true;
  }
  return step.done;
}

// A piece of the body: kept for a login up to the limit, counted and dropped otherwise.
void RequestExchange::keep(std::string_view piece) {
  received_ += piece.size();
  if (route_ != Route::login || tooLarge_) return;
  if (body_.size() + piece.size() > kMaxBodyBytes) {
    tooLarge_ = true;
    std::string().swap(body_);
    return;
  }
  body_.append(piece);
}

// The answer to the complete request. Without an endpoint (a body refused before it is
// read) only the routes that need none are answered.
Answer RequestExchange::answerFor(const ExchangeServices& services) const {
  switch (route_) {
    case Route::notFound:
      return notFound();
    case Route::methodNotAllowed:
      return methodNotAllowed(head_.method, head_.path() == kLoginPath ? "POST" : "GET");
    case Route::health:
      return healthy();
    case Route::login:
      break;
  }
  if (tooLarge_ || services.endpoint == nullptr) return tooLarge();
  Answer answer = services.endpoint->answer(redirectCounter(head_.query()), head_.fields, body_);
  if (services.gzip && acceptsGzip(head_)) compressBody(answer);
  return answer;
}

void RequestExchange::send(const Answer& answer, std::string& out, bool stopping,
                           std::string_view date) {
  stage_ = Stage::answered;
  close_ = close_ || answer.close || stopping;
  ReplyFraming framing;
  framing.close = close_;
  framing.keepAlive = head_.minorVersion == 0 && !close_;
  framing.headOnly = headRequest_;
  // The fixed reply (up to hundreds of MiB for benchmarks) is not copied into every reply.
  framing.bodyFollows = answer.fixedBody != nullptr && !framing.headOnly;
  if (framing.bodyFollows) fixedBody_ = *answer.fixedBody;
  appendReply(out, answer, framing, date);
  outcome_ = answer.outcome;
  record_.status = answer.status;
  record_.code = answer.code;
  record_.reason = answer.note;
  record_.bytesOut = (answer.fixedBody != nullptr ? *answer.fixedBody : answer.body).size();
  record_.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
}

void RequestExchange::abandon(std::string reason) {
  if (stage_ == Stage::answered) return;
  record_.reason = std::move(reason);
  record_.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
}

void RequestExchange::finish(const ExchangeServices& services, std::string& logLines) {
  record_.bytesIn = received_;
  services.metrics->recordRequest(outcome_, record_.latencyMs / 1000);
  services.log->append(logLines, record_);
}

}  // namespace server
