#include "tools/device_login/check/check_session.h"

#include <algorithm>
#include <utility>

#include "tools/device_login/check/evidence_text.h"
#include "tools/device_login/check/reply_head.h"

namespace check {

namespace {

constexpr std::size_t kErrorLimit = 300;
constexpr std::size_t kBodyExcerptBytes = 120;
constexpr std::size_t kFieldLimit = 200;

// See Exchange::connected. The client sets the HTTP version once a connection is open (TCP,
// the proxy's tunnel and TLS); before that, a handshake under way ends on a socket error, kind
// connect, when the server resets it.
bool madeConnection(const Error& failure, const http::Trace& trace) {
  if (!trace.httpVersion.empty()) return true;
  return trace.timings.tls.count() > 0 && failure.kind() == ErrorKind::connect;
}

}  // namespace

std::string Exchange::name() const {
  return label.empty() ? scenario : scenario + " " + label;
}

std::string Exchange::describe() const {
  if (!answered()) {
    std::string why = printableExcerpt(failure.message(), kErrorLimit);
    if (failure.kind() == ErrorKind::usage) return "not sent: " + why;
    if (shortened) return "no reply (server silent since " + silentSince + "): " + why;
    return "no reply: " + why;
  }
  std::string line = describeReply(status, reading);
  if (bodyError) line += " (body incomplete: " + printableExcerpt(bodyError.message(), 120) + ")";
  return line;
}

std::string Exchange::contents() const {
  if (!answered()) return "";
  std::string contentType = fieldValue(headers, "Content-Type");
  std::string line = contentType.empty()
                         ? "no Content-Type"
                         : "Content-Type " + printableExcerpt(contentType, kFieldLimit);
  std::string_view start = std::string_view(body).substr(0, kBodyExcerptBytes);
  std::string excerpt = quotedExcerpt(start, std::string::npos);
  if (body.size() > kBodyExcerptBytes) excerpt.insert(excerpt.size() - 1, "...");
  return line + ", body " + excerpt;
}

std::string Exchange::evidence() const {
  if (!answered()) return describe();
  return describe() + "; " + contents();
}

SubCase subCase(const Exchange& exchange, std::string_view expected, bool asExpected) {
  return SubCase{exchange.label.empty() ? exchange.scenario : exchange.label, std::string(expected),
                 asExpected, exchange.evidence()};
}

CheckSession::CheckSession(Target target, std::string secret, Limits limits)
    : target_(std::move(target)),
      secret_(std::move(secret)),
      limits_(limits),
      whole_(limits.whole) {}

std::optional<Deadline> CheckSession::startScenario() const {
  if (whole_.passed()) return std::nullopt;
  std::chrono::milliseconds left(whole_.pollTimeout());
  return Deadline(std::min(limits_.scenario, left));
}

Exchange CheckSession::send(std::string scenario, std::string label,
                            const Result<http::Request>& request, const Deadline& deadline) {
  return send(std::move(scenario), std::move(label), request, deadline, target_.transport,
              Redirects::followed);
}

Exchange CheckSession::send(std::string scenario, std::string label,
                            const Result<http::Request>& request, const Deadline& deadline,
                            const transport::Settings& transport, Redirects redirects) {
  Exchange exchange;
  exchange.scenario = std::move(scenario);
  exchange.label = std::move(label);
  if (!request.ok()) {
    exchange.failure = request.error;
    return exchange;
  }
  std::optional<Wait> wait = waitFor(deadline);
  if (!wait) {
    exchange.failure =
        Error(ErrorKind::timeout, "the scenario's deadline passed before this request");
    return exchange;
  }
  exchange.shortened = wait->shortened;
  exchange.silentSince = wait->silentSince;
  http::Options options;
  options.timeout = wait->timeout;
  // A request that has what is left of its scenario's deadline reports that deadline.
  if (!wait->shortened) options.shownTimeout = deadline.limit();
  options.userAgent = target_.userAgent;
  options.transport = transport;
  options.http2 = target_.http2;
  http::Trace trace;
  options.trace = &trace;
  if (redirects == Redirects::notFollowed) options.maxRedirects = 1;  // the first one fails
  std::string head;
  options.onReplyHead = [&head](std::string_view text) { head = text; };
  auto started = std::chrono::steady_clock::now();
  Result<http::Response> response = http::send(request.value, options);
  exchange.elapsed = std::chrono::steady_clock::now() - started;
  if (&transport == &target_.transport && !trace.httpVersion.empty())
    noteHttpVersion(trace.httpVersion);
  exchange.connected = madeConnection(response.ok() ? Error() : response.error, trace);
  if (!response.ok()) {
    exchange.failure = response.error;
    noteReply(false, exchange.timedOut(), exchange.name());
    return exchange;
  }
  noteReply(true, false, exchange.name());
  exchange.status = response.value.status;
  exchange.headers = replyHeaderFields(head);
  exchange.body = std::move(response.value.body);
  exchange.bodyError = response.value.bodyError;
  exchange.reading = readReply(exchange.body);
  return exchange;
}

std::optional<CheckSession::Wait> CheckSession::waitFor(const Deadline& deadline) const {
  if (deadline.passed()) return std::nullopt;
  Wait wait;
  wait.timeout = std::chrono::milliseconds(deadline.pollTimeout());
  if (silent() && limits_.afterSilence < wait.timeout) {
    wait.timeout = limits_.afterSilence;
    wait.shortened = true;
    wait.silentSince = silentSince_;
  }
  return wait;
}

void CheckSession::noteReply(bool answered, bool timedOut, const std::string& name) {
  if (answered) {
    silentSince_.clear();
  } else if (timedOut && !silent()) {
    silentSince_ = name;
  }
}

void CheckSession::keepRefusalCandidate(const Exchange& exchange) {
  if (!exchange.answered()) return;
  refusalCandidates_.push_back(exchange);
  refusalCandidates_.back().body.clear();  // the reading is what is judged
}

}  // namespace check
