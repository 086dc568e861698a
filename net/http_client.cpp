#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "net/deadline.h"
#include "net/http_reply.h"
#include "net/transport.h"
#include "net/url.h"
#include "sys/file_descriptor.h"

namespace http {
namespace {

using ascii::equalsIgnoringCase;
using ascii::isToken;
using ascii::toLower;
using ascii::toUpper;

// Received bytes are read in pieces of this size.
constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;

// A field value may hold any byte but CR, LF and NUL, which would end or split the line.
bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "POST" -> "Post": the form in which failures name the method.
std::string capitalised(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (char c : method) out += out.empty() ? toUpper(c) : toLower(c);
  return out;
}

using Clock = std::chrono::steady_clock;

// One connection carrying one request and its reply.
class Exchange {
 public:
  // `buffer` holds kReadBufferBytes bytes and outlives the exchange.
  Exchange(std::unique_ptr<transport::Connection> connection, bool replyToHead, bool keepHeadText,
           const std::unique_ptr<char[]>& buffer)
      : connection_(std::move(connection)),
        parser_(ReplyParser::Settings{.replyToHead = replyToHead, .keepHeadText = keepHeadText}),
        buffer_(buffer.get()) {}

  ReplyParser& parser() { return parser_; }
  // When the first reply byte (or the end of the connection) arrived; unset before.
  std::optional<Clock::time_point> firstByteAt() const { return firstByteAt_; }

  // Writes the whole request. The error is the request's failure cause.
  Error sendRequest(std::string_view bytes, const Deadline& deadline) {
    Error error = connection_->writeAll(bytes, deadline);
    if (!error) return error;
    if (error.kind() == ErrorKind::timeout)
      return Error(ErrorKind::timeout, deadline.exceeded("sending the request"));
    return error.prefixed("writing the request: ");
  }

  // Reads until the final reply's head is in. The error is the request's failure cause.
  Error readHead(const Deadline& deadline) {
    while (!parser_.headComplete()) {
      if (parser_.error()) return parser_.error();
      if (Error error = readMore(deadline, "awaiting headers", "reading the reply: ")) return error;
    }
    return Error();
  }

  // Reads the rest of the body. The error says why the body is partial.
  Error readBody(const Deadline& deadline) {
    while (!parser_.complete()) {
      if (parser_.error()) return parser_.error();
      if (Error error = readMore(deadline, "reading the body", "reading the body: ")) return error;
    }
    return Error();
  }

 private:
  // Reads one piece into the parser, or ends the input at the end of the connection.
  Error readMore(const Deadline& deadline, std::string_view stage, std::string_view failing) {
    Result<std::size_t> got = connection_->readSome(buffer_, kReadBufferBytes, deadline);
    if (got.ok() && !firstByteAt_) firstByteAt_ = Clock::now();
    if (!got.ok()) {
      if (got.error.kind() == ErrorKind::timeout)
        return Error(ErrorKind::timeout, deadline.exceeded(stage));
      return got.error.prefixed(failing);
    }
    if (got.value == 0) {
      parser_.finish();
    } else {
      parser_.feed(std::string_view(buffer_, got.value));
    }
    return Error();
  }

  std::unique_ptr<transport::Connection> connection_;
  ReplyParser parser_;
  char* buffer_;
  std::optional<Clock::time_point> firstByteAt_;
};

// Headers that the client writes itself; the caller's fields of these names are not sent.
bool isClientOwned(std::string_view name) {
  constexpr std::array<std::string_view, 5> kOwned = {"Host", "Content-Length", "Transfer-Encoding",
                                                      "Connection", "Accept-Encoding"};
  return std::ranges::any_of(
      kOwned, [name](std::string_view owned) { return equalsIgnoringCase(name, owned); });
}

bool carriesBody(std::string_view method, std::string_view body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// The request as sent; the order of the lines is fixed (see send()).
std::string requestBytes(std::string_view method, const url::HttpUrl& target,
                         const transport::Route& route, const std::vector<Header>& headers,
                         std::string_view referer, std::string_view body, const Options& options) {
  bool callerAgent = std::any_of(headers.begin(), headers.end(), [](const Header& header) {
    return equalsIgnoringCase(header.name, "User-Agent");
  });
  std::string out;
  std::size_t size = 160 + method.size() + target.target.size() + target.hostPort.size() +
                     options.userAgent.size() + referer.size() + body.size() +
                     route.proxyAuthorization.size();
  for (const Header& header : headers) size += header.name.size() + header.value.size() + 4;
  out.reserve(size);
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  out += method;
  out += ' ';
  if (route.absoluteForm) {  // to an HTTP proxy, which needs the whole URL
    out += "http://";
    out += target.hostPort;
  }
  out += target.target;
  out += " HTTP/1.1\r\n";
  line("Host", target.hostPort);
  if (!callerAgent && !options.userAgent.empty()) line("User-Agent", options.userAgent);
  for (const Header& header : headers) {
    if (isClientOwned(header.name)) continue;
    if (!referer.empty() && equalsIgnoringCase(header.name, "Referer")) continue;
    if (!route.proxyAuthorization.empty() && equalsIgnoringCase(header.name, "Proxy-Authorization"))
      continue;
    line(header.name, header.value);
  }
  if (!referer.empty()) line("Referer", referer);
  if (!route.proxyAuthorization.empty()) line("Proxy-Authorization", route.proxyAuthorization);
  if (carriesBody(method, body)) line("Content-Length", std::to_string(body.size()));
  line("Accept-Encoding", "gzip");
  out += "\r\n";
  out += body;
  return out;
}

// Header fields that belong to one HTTP/1.1 connection and may not appear in HTTP/2.
bool isConnectionSpecific(std::string_view name) {
  constexpr std::array<std::string_view, 4> kSpecific = {"Keep-Alive", "Proxy-Connection",
                                                         "Upgrade", "TE"};
  return std::ranges::any_of(
      kSpecific, [name](std::string_view specific) { return equalsIgnoringCase(name, specific); });
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

// The request's fields over HTTP/2, in the order of requestBytes()'s lines.
std::vector<std::pair<std::string, std::string>> requestFields(
    std::string_view method, const url::HttpUrl& target, const std::vector<Header>& headers,
    std::string_view referer, std::string_view body, const Options& options) {
  bool callerAgent = std::any_of(headers.begin(), headers.end(), [](const Header& header) {
    return equalsIgnoringCase(header.name, "User-Agent");
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size() + 9);
  out.emplace_back(":method", method);
  out.emplace_back(":scheme", target.https ? "https" : "http");
  out.emplace_back(":authority", target.hostPort);
  out.emplace_back(":path", target.target);
  if (!callerAgent && !options.userAgent.empty()) out.emplace_back("user-agent", options.userAgent);
  for (const Header& header : headers) {
    if (isClientOwned(header.name) || isConnectionSpecific(header.name)) continue;
    if (!referer.empty() && equalsIgnoringCase(header.name, "Referer")) continue;
    out.emplace_back(lowerCase(header.name), header.value);
  }
  if (!referer.empty()) out.emplace_back("referer", referer);
  if (carriesBody(method, body)) out.emplace_back("content-length", std::to_string(body.size()));
  out.emplace_back("accept-encoding", "gzip");
  return out;
}

// The URL as a Referer names it: without user information and fragment, path and query in
// the escaped form of the request line.
std::string refererFor(std::string_view text) {
  url::Reference reference = url::split(text);
  reference.hasFragment = false;
  reference.fragment.clear();
  if (std::size_t at = reference.authority.rfind('@'); at != std::string::npos) {
    reference.authority.erase(0, at + 1);
  }
  return url::escapedForDisplay(url::recompose(reference));
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error checkRequest(const Request& request, const Options& options) {
  if (!isToken(request.method))
    return Error(ErrorKind::usage, "invalid method " + quoted(request.method));
  for (const Header& header : request.headers) {
    if (!isToken(header.name))
      return Error(ErrorKind::usage, "invalid header field name " + quoted(header.name));
    if (!isFieldValue(header.value)) {
      return Error(ErrorKind::usage, "invalid header field value for " + quoted(header.name));
    }
  }
  if (!isFieldValue(options.userAgent)) return Error(ErrorKind::usage, "invalid User-Agent value");
  return Error();
}

// Adds the time from `start` to now to `stage`, and returns now.
Clock::time_point addElapsed(std::chrono::nanoseconds& stage, Clock::time_point start) {
  Clock::time_point now = Clock::now();
  stage += now - start;
  return now;
}

// Sets the exchange's total time when the exchange ends, whichever way.
class TotalTime {
 public:
  explicit TotalTime(Timings& timings) : timings_(timings) {}
  TotalTime(const TotalTime&) = delete;
  TotalTime& operator=(const TotalTime&) = delete;
  ~TotalTime() { timings_.total = Clock::now() - start_; }

 private:
  Timings& timings_;
  Clock::time_point start_ = Clock::now();
};

// The head of a request as written by requestBytes(): everything before the body.
std::string_view headOf(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
}

// One request as it follows redirects: what the next hop sends, and how failures name it.
struct Hop {
  std::string verb;  // the caller's method, as failures name the exchange
  std::string method;
  std::string current;  // the URL
  std::string_view body;
  std::string referer;
  int redirects = 0;

  // The URL being requested as failures show it: the caller's text with its password
  // hidden, and after a redirect the escaped form that the request line used.
  std::string shownUrl() const {
    return redirects == 0 ? url::withoutPassword(current) : url::escapedForDisplay(current);
  }
  Error failed(std::string_view shown, const Error& cause) const {
    return cause.prefixed(verb + " " + quoted(shown, std::string_view::npos) + ": ");
  }
  Error failed(const Error& cause) const { return failed(shownUrl(), cause); }
};

// The Location that the reply's redirect leads to; null when the reply is the answer.
// `Reply`: the HTTP/1.1 reply parser or an HTTP/2 stream.
template <typename Reply>
const std::string* followedLocation(const Reply& reply) {
  if (!isFollowedRedirect(reply.status())) return nullptr;
  const std::string* location = reply.findField("Location");
  return location == nullptr || location->empty() ? nullptr : location;
}

// Moves `hop` on to `location`, where the reply to the request for `from` redirected it,
// or returns why the exchange ends there.
Error followRedirect(Hop& hop, const url::HttpUrl& from, int status, const std::string& location,
                     url::Schemes schemes, const Options& options) {
  std::string next = url::resolveReference(hop.current, location);
  // A malformed scheme ("ht tp://x") is the Location's fault, reported below.
  if (std::string scheme = url::split(next).scheme;
      url::isScheme(scheme) && !url::isAcceptedScheme(scheme, schemes)) {
    return hop.failed(url::withoutPassword(next),
                      Error(ErrorKind::redirect, "unsupported protocol scheme " + quoted(scheme)));
  }
  Result<url::HttpUrl> parsed = url::parseHttpUrl(next, schemes);
  if (!parsed.ok()) {
    return hop.failed(Error(
        ErrorKind::redirect,
        "invalid redirect Location " + quoted(location, 200) + ": " + parsed.error.message()));
  }
  if (++hop.redirects >= options.maxRedirects) {
    // The Location is shown exactly as the server sent it (its password hidden).
    return hop.failed(
        url::withoutPassword(location),
        Error(ErrorKind::redirect,
              "stopped after " + std::to_string(options.maxRedirects) + " redirects"));
  }
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
      hop.method != "HEAD") {
    hop.method = "GET";
    hop.body = {};
  }
  // Leaving https for http, the Referer would disclose a protected URL: none is sent.
  hop.referer = from.https && !parsed.value.https ? std::string() : refererFor(hop.current);
  hop.current = std::move(next);
  return Error();
}

// Adds the times of the connection's steps to the exchange's.
void addStepTimes(Timings& timings, const transport::StepTimes& steps) {
  timings.resolve += steps.resolve;
  timings.connect += steps.connect;
  timings.tls += steps.tls;
}

// What one hop ended with: a failure, the final reply, or a redirect to follow.
struct HopEnd {
  Error failure;      // the request's failure cause, not yet prefixed
  bool final = true;  // the reply is the answer (else: follow `location`)
  Response response;
  int status = 0;
  std::string location;
  bool answeredHttp1 = false;  // an HTTP/2 request got an HTTP/1.x reply
};

// The rest of a hop once its request went out (`sendError` if it failed, finished at `sent`):
// the reply's head, then a redirect to follow or the body. `wire` reads (an HTTP/1.1 exchange
// or an HTTP/2 stream); `reply` holds what came (the reply parser, or the stream itself).
template <typename Wire, typename Reply>
HopEnd finishHop(Wire& wire, Reply& reply, const Error& sendError, const Options& options,
                 const Deadline& deadline, Timings& timings, Clock::time_point sent) {
  HopEnd end;
  // A server may answer and close before taking the whole request; its reply counts.
  if (sendError && deadline.passed()) {
    end.failure = sendError;
    return end;
  }
  Error headError = wire.readHead(deadline);
  Clock::time_point firstByte = wire.firstByteAt().value_or(Clock::now());
  timings.firstByte += firstByte - sent;
  if (options.onReplyHead && !reply.headText().empty()) options.onReplyHead(reply.headText());
  if (headError) {
    addElapsed(timings.body, firstByte);
    end.failure = sendError ? sendError : headError;
    return end;
  }
  end.status = reply.status();
  if (const std::string* location = followedLocation(reply)) {
    addElapsed(timings.body, firstByte);
    end.final = false;
    end.location = *location;
    return end;
  }
  end.response.status = reply.status();
  end.response.bodyError = wire.readBody(deadline);
  end.response.body = std::move(reply.body());
  addElapsed(timings.body, firstByte);
  return end;
}

// One hop over HTTP/1.1 on the opened connection.
HopEnd hopOverHttp1(transport::Connector::Opened opened, const Hop& hop, const Request& request,
                    const url::HttpUrl& target, const Options& options, const Deadline& deadline,
                    const std::unique_ptr<char[]>& buffer, Timings& timings,
                    Clock::time_point connected) {
  Exchange exchange(std::move(opened.connection), hop.method == "HEAD",
                    static_cast<bool>(options.onReplyHead), buffer);
  std::string bytes = requestBytes(hop.method, target, opened.route, request.headers, hop.referer,
                                   hop.body, options);
  if (options.onRequestHead) options.onRequestHead(headOf(bytes));
  Error sendError = exchange.sendRequest(bytes, deadline);
  Clock::time_point sent = addElapsed(timings.send, connected);
  return finishHop(exchange, exchange.parser(), sendError, options, deadline, timings, sent);
}

// One hop over HTTP/2 on the opened connection.
HopEnd hopOverHttp2(transport::Connector::Opened opened, const Hop& hop, const Request& request,
                    const url::HttpUrl& target, const Options& options, const Deadline& deadline,
                    Timings& timings, Clock::time_point connected) {
  Http2Request message;
  message.fields =
      requestFields(hop.method, target, request.headers, hop.referer, hop.body, options);
  message.body = std::string(hop.body);
  message.replyToHead = hop.method == "HEAD";
  message.keepHeadText = options.onRequestHead || options.onReplyHead;
  Result<std::unique_ptr<Http2Stream>> started =
      options.http2.client->start(std::move(opened.connection), std::move(message));
  if (!started.ok()) {
    HopEnd end;
    end.failure = started.error;
    return end;
  }
  Http2Stream& stream = *started.value;
  if (options.onRequestHead) options.onRequestHead(stream.requestHeadText());
  Error sendError = stream.sendRequest(deadline);
  Clock::time_point sent = addElapsed(timings.send, connected);
  HopEnd end = finishHop(stream, stream, sendError, options, deadline, timings, sent);
  end.answeredHttp1 = stream.answeredHttp1();
  return end;
}

// Whether the opened connection speaks HTTP/2, or why the exchange cannot go on.
Result<bool> speaksHttp2(const transport::Connector::Opened& opened, const url::HttpUrl& target,
                         const Http2& http2) {
  if (http2.use == Http2Use::never || http2.client == nullptr) return false;
  if (!target.https) {
    if (http2.use != Http2Use::priorKnowledge) return false;
    if (opened.route.absoluteForm)
      return Error(ErrorKind::usage, "HTTP/2 with prior knowledge cannot go through an HTTP proxy");
    return true;
  }
  const tls::Session* session = opened.connection->tlsSession();
  std::string chosen = session != nullptr ? session->selectedProtocol() : std::string();
  if (chosen == "h2") return true;
  if (http2.use == Http2Use::offered) return false;
  return http2NotChosen(chosen);
}

Result<Response> sendUnchecked(const Request& request, const Options& options, Trace& trace) {
  Deadline deadline(options.timeout,
                    options.shownTimeout.count() > 0 ? options.shownTimeout : options.timeout);
  TotalTime totalTime(trace.timings);
  Timings& timings = trace.timings;
  Hop hop{capitalised(request.method), request.method, request.url, request.body, {}, 0};
  if (Error bad = checkRequest(request, options))
    return hop.failed(url::withoutPassword(request.url), bad);

  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  url::Schemes schemes = options.transport.https ? url::Schemes::httpAndHttps : url::Schemes::http;
  transport::Settings settings = options.transport;
  settings.tls.offerHttp2 = options.http2.use != Http2Use::never && options.http2.client != nullptr;
  transport::Connector connector(settings);
  while (true) {
    Result<url::HttpUrl> target = url::parseHttpUrl(hop.current, schemes);
    if (!target.ok()) return hop.failed(target.error);

    transport::StepTimes steps;
    Result<transport::Connector::Opened> opened = connector.open(target.value, deadline, steps);
    addStepTimes(timings, steps);
    Clock::time_point connected = Clock::now();
    if (!opened.ok()) return hop.failed(opened.error);
    Result<bool> http2 = speaksHttp2(opened.value, target.value, options.http2);
    if (!http2.ok()) return hop.failed(http2.error);
    trace.httpVersion = http2.value ? "2" : "1.1";
    HopEnd end = http2.value ? hopOverHttp2(std::move(opened.value), hop, request, target.value,
                                            options, deadline, timings, connected)
                             : hopOverHttp1(std::move(opened.value), hop, request, target.value,
                                            options, deadline, buffer, timings, connected);
    if (end.answeredHttp1) trace.httpVersion = "1.1";
    if (end.failure) return hop.failed(end.failure);
    if (end.final) return std::move(end.response);
    if (Error ends = followRedirect(hop, target.value, end.status, end.location, schemes, options))
      return ends;
    trace.redirects.push_back(url::escapedForDisplay(hop.current));
  }
}

}  // namespace

Error http2NotChosen(std::string_view chosen) {
  return Error(ErrorKind::protocol, "the server did not pick HTTP/2 by ALPN (" +
                                        (chosen.empty() ? std::string("it chose no protocol")
                                                        : "it chose " + quoted(chosen)) +
                                        ")");
}

bool deniesHttp2(std::string_view message) {
  return message.find("did not pick HTTP/2 by ALPN") != std::string_view::npos ||
         message.find("does not speak HTTP/2 on this connection") != std::string_view::npos;
}

Result<Request> newRequest(std::string method, std::string url, std::string body,
                           url::Schemes accepted) {
  try {
    if (!isToken(method)) return Error(ErrorKind::usage, "invalid method " + quoted(method));
    Result<url::HttpUrl> parsed = url::parseHttpUrl(url, accepted);
    if (!parsed.ok())
      return Error(ErrorKind::usage,
                   "invalid URL " + quoted(url, std::string::npos) + ": " + parsed.error.message());
    return Request{std::move(method), std::move(url), {}, std::move(body)};
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

void setHeader(Request& request, std::string name, std::string value) {
  auto same = [&name](const Header& header) { return equalsIgnoringCase(header.name, name); };
  auto first = std::find_if(request.headers.begin(), request.headers.end(), same);
  if (first == request.headers.end()) {
    request.headers.push_back({std::move(name), std::move(value)});
    return;
  }
  request.headers.erase(std::remove_if(std::next(first), request.headers.end(), same),
                        request.headers.end());
  first->name = std::move(name);
  first->value = std::move(value);
}

Result<Response> send(const Request& request, const Options& options) {
  try {
    Trace unobserved;
    Trace& trace = options.trace != nullptr ? *options.trace : unobserved;
    trace = Trace();
    return sendUnchecked(request, options, trace);
  } catch (const std::bad_alloc&) {
    try {
      return Error(ErrorKind::memory,
                   capitalised(request.method) + " " +
                       quoted(url::withoutPassword(request.url), std::string::npos) +
                       ": out of memory");
    } catch (const std::bad_alloc&) {
      return Error(ErrorKind::memory,
                   "out of memory");  // fits the string's inline buffer: cannot throw
    }
  }
}

std::string requestText(const Request& request, const url::HttpUrl& target, const Options& options,
                        const transport::Route& route) {
  return requestBytes(request.method, target, route, request.headers, "", request.body, options);
}

std::vector<std::pair<std::string, std::string>> http2RequestFields(const Request& request,
                                                                    const url::HttpUrl& target,
                                                                    const Options& options) {
  return requestFields(request.method, target, request.headers, "", request.body, options);
}

}  // namespace http
