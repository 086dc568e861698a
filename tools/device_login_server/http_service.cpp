#include "tools/device_login_server/http_service.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "sys/errno_text.h"

namespace server {

struct HttpService::Context {
  ServiceSettings settings;
  LoginEndpoint* endpoint = nullptr;
  AccessLog* log = nullptr;
  Metrics* metrics = nullptr;
  std::atomic<std::int64_t> inFlight{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// Where a request goes, decided from its head.
enum class Route { kLogin, kHealth, kMethodNotAllowed, kNotFound };

// A request from its request line on: its route, its body so far and what its log line says.
struct PendingRequest {
  Clock::time_point started = Clock::now();
  AccessRecord record;
  bool headSeen = false;  // the handler has seen the complete head
  bool answered = false;
  bool close = false;  // the framing asks for the connection to close after the reply
  Outcome outcome = Outcome::kUnanswered;
  Route route = Route::kNotFound;
  std::string body;
  std::size_t received = 0;  // body bytes received, kept or not
  bool tooLarge = false;     // the body outgrew kMaxBodyBytes and is being discarded
};

// "127.0.0.1:43210"; "" when the library does not tell.
std::string clientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address->sin_port));
  }
  if (info->client_addr->sa_family == AF_INET6) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
    ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(address->sin6_port));
  }
  return "";
}

// Called by the library when a request line has arrived, with its target as sent (never
// percent-decoded); what it returns is the request's state from then on.
void* requestStarted(void* contextPointer, const char* target, MHD_Connection* connection) {
  auto& context = *static_cast<HttpService::Context*>(contextPointer);
  try {
    auto pending = std::make_unique<PendingRequest>();
    pending->record.start = std::chrono::system_clock::now();
    pending->record.target = target != nullptr ? target : "";
    pending->record.client = clientAddress(connection);
    ++context.inFlight;
    return pending.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

enum MHD_Result collectHeader(void* fields, enum MHD_ValueKind, const char* key,
                              std::size_t keySize, const char* value, std::size_t valueSize) {
  static_cast<HeaderFields*>(fields)->emplace_back(std::string_view(key, keySize),
                                                   std::string_view(value ? value : "", valueSize));
  return MHD_YES;
}

HeaderFields headerFields(MHD_Connection* connection, MHD_ValueKind kind) {
  HeaderFields fields;
  MHD_get_connection_values_n(connection, kind, collectHeader, &fields);
  return fields;
}

// The redirect counter in the query, 0 without a usable one.
int redirectCounter(MHD_Connection* connection) {
  const char* text = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "redirect");
  if (text == nullptr) return 0;
  std::string_view digits(text);
  int value = 0;
  auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (failure != std::errc() || end != digits.data() + digits.size() || value < 0 || value > 1000) {
    return 0;
  }
  return value;
}

bool acceptsGzip(MHD_Connection* connection) {
  const char* accepted =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  if (accepted == nullptr) return false;
  std::string lowered(accepted);
  for (char& c : lowered) c = ascii::toLower(c);
  return lowered.find("gzip") != std::string::npos;
}

// Sends `answer` and notes it for the request's log line.
enum MHD_Result send(MHD_Connection* connection, PendingRequest& request, const Answer& answer) {
  const std::string& body = answer.fixedBody != nullptr ? *answer.fixedBody : answer.body;
  MHD_Response* response =
      answer.fixedBody != nullptr
          ? MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                            MHD_RESPMEM_PERSISTENT)
          : MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                            MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!body.empty()) {
    MHD_add_response_header(
        response, MHD_HTTP_HEADER_CONTENT_TYPE,
        answer.plainText ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
  }
  if (answer.gzipped) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  if (!answer.location.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, answer.location.c_str());
  }
  if (!answer.allow.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, answer.allow.c_str());
  }
  if (answer.close || request.close) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  enum MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  request.answered = true;
  request.outcome = answer.outcome;
  request.record.status = answer.status;
  request.record.code = answer.code;
  request.record.reason = answer.note;
  request.record.bytesOut = body.size();
  request.record.latencyMs =
      std::chrono::duration<double, std::milli>(Clock::now() - request.started).count();
  return queued;
}

Answer tooLarge() {
  return refusal(413, "request body over " + std::to_string(kMaxBodyBytes) + " bytes",
                 Outcome::kTooLarge);
}

Answer notFound() {
  Answer answer = refusal(404, "no such endpoint", Outcome::kNotFound);
  answer.note = "no such endpoint";
  return answer;
}

Answer methodNotAllowed(std::string_view method, std::string_view allowed) {
  Answer answer =
      refusal(405, "method " + std::string(method) + " not allowed, use " + std::string(allowed),
              Outcome::kMethod);
  answer.allow = allowed;
  answer.note = "method not allowed";
  return answer;
}

Answer healthy() {
  Answer answer;
  answer.body = "ok";
  answer.plainText = true;
  answer.outcome = Outcome::kHealthy;
  answer.note = "healthy";
  return answer;
}

// The values of every header field named `name`, in the order received.
std::vector<std::string_view> valuesOf(const HeaderFields& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (ascii::equalsIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

// How the head frames the body, where RFC 9112 forbids or distrusts it: Content-Length fields
// that disagree make the body's end unknowable (refused, and the connection closed, since
// the next request's start is unknown too); Content-Length beside Transfer-Encoding is
// served as chunked, but the connection closes after the reply.
struct Framing {
  bool refuse = false;
  bool close = false;
};

Framing judgeFraming(MHD_Connection* connection) {
  HeaderFields headers = headerFields(connection, MHD_HEADER_KIND);
  std::vector<std::string_view> lengths = valuesOf(headers, MHD_HTTP_HEADER_CONTENT_LENGTH);
  Framing framing;
  for (std::string_view length : lengths) {
    if (length != lengths.front()) framing.refuse = true;
  }
  if (!lengths.empty() && !valuesOf(headers, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty()) {
    framing.close = true;
  }
  framing.close = framing.close || framing.refuse;
  return framing;
}

Answer conflictingLengths() {
  Answer answer = refusal(400, "conflicting Content-Length headers", Outcome::kFraming);
  answer.close = true;
  return answer;
}

// The body length the head declares, if it declares one; the largest value when it is out
// of range.
std::optional<std::uint64_t> declaredLength(MHD_Connection* connection) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return std::nullopt;
  std::string_view digits(length);
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (failure == std::errc::result_out_of_range) return UINT64_MAX;
  if (failure != std::errc()) return std::nullopt;
  return value;
}

bool expectsContinue(MHD_Connection* connection) {
  const char* expect =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
  return expect != nullptr && ascii::equalsIgnoringCase(expect, "100-continue");
}

// Whether a body over the limit is refused at once, before it is read. Answering while the
// client still sends makes the connection close with unread input, which resets it and can
// destroy the answer before the client reads it; so bodies up to kDrainBytes are read and
// discarded first, and only a client that waits for "100 Continue" or announces more is
// answered at once.
bool refuseBeforeBody(MHD_Connection* connection) {
  std::optional<std::uint64_t> length = declaredLength(connection);
  if (!length || *length <= kMaxBodyBytes) return false;
  return expectsContinue(connection) || *length > kDrainBytes;
}

Route routeOf(std::string_view path, std::string_view method) {
  if (path == kLoginPath) {
    return method == MHD_HTTP_METHOD_POST ? Route::kLogin : Route::kMethodNotAllowed;
  }
  if (path == kHealthPath) {
    return method == MHD_HTTP_METHOD_GET ? Route::kHealth : Route::kMethodNotAllowed;
  }
  return Route::kNotFound;
}

// The answer to a request that is not a login, or whose body is too large.
Answer answerFor(const PendingRequest& request, std::string_view path, std::string_view method) {
  switch (request.route) {
    case Route::kNotFound:
      return notFound();
    case Route::kMethodNotAllowed:
      return methodNotAllowed(method, path == kLoginPath ? "POST" : "GET");
    case Route::kHealth:
      return healthy();
    case Route::kLogin:
      break;
  }
  return tooLarge();
}

// The complete head: the route and the framing; a refusal at once where the head earns one.
enum MHD_Result startRequest(MHD_Connection* connection, PendingRequest& request, const char* url,
                             const char* method, const char* version) {
  request.headSeen = true;
  request.record.method = method;
  request.record.version = version;
  request.route = routeOf(url, method);
  Framing framing = judgeFraming(connection);
  request.close = framing.close;
  if (framing.refuse) return send(connection, request, conflictingLengths());
  if (refuseBeforeBody(connection)) {
    request.tooLarge = true;
    return send(connection, request, answerFor(request, url, method));
  }
  return MHD_YES;
}

// A piece of the body: kept for a login up to the limit, counted and dropped otherwise.
enum MHD_Result takeBody(MHD_Connection* connection, PendingRequest& request, const char* url,
                         const char* method, std::string_view piece) {
  request.received += piece.size();
  if (request.route == Route::kLogin && !request.tooLarge) {
    if (request.body.size() + piece.size() > kMaxBodyBytes) {
      request.tooLarge = true;
      std::string().swap(request.body);
    } else {
      request.body.append(piece);
    }
  }
  if (request.received > kDrainBytes) {
    request.tooLarge = true;
    return send(connection, request, answerFor(request, url, method));
  }
  return MHD_YES;
}

// Called by the library for each request: first when its head is complete, then for each
// piece of the body, then once more with no data when the body is complete.
enum MHD_Result handle(void* contextPointer, MHD_Connection* connection, const char* url,
                       const char* method, const char* version, const char* upload,
                       std::size_t* uploadSize, void** state) {
  auto& context = *static_cast<HttpService::Context*>(contextPointer);
  auto* pending = static_cast<PendingRequest*>(*state);
  if (pending == nullptr) return MHD_NO;  // no memory for it when its request line came
  try {
    if (pending->answered) {
      *uploadSize = 0;
      return MHD_YES;
    }
    if (!pending->headSeen) return startRequest(connection, *pending, url, method, version);
    if (*uploadSize != 0) {
      std::string_view piece(upload, *uploadSize);
      *uploadSize = 0;
      return takeBody(connection, *pending, url, method, piece);
    }
    Answer answer;
    if (pending->route != Route::kLogin || pending->tooLarge) {
      answer = answerFor(*pending, url, method);
    } else {
      HeaderFields headers = headerFields(connection, MHD_HEADER_KIND);
      answer = context.endpoint->answer(redirectCounter(connection), headers, pending->body);
      if (context.settings.gzip && acceptsGzip(connection)) compressBody(answer);
    }
    return send(connection, *pending, answer);
  } catch (const std::bad_alloc&) {
    pending->record.reason = "dropped: out of memory";
    return MHD_NO;
  }
}

// Why a request ended without an answer, in the log's words.
std::string unanswered(const PendingRequest& request, MHD_RequestTerminationCode how) {
  switch (how) {
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
      return "no answer: the client closed the connection";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "no answer: the connection was idle too long";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "no answer: the server stopped";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      return "no answer: the request could not be read";
    default:
      break;
  }
  if (!request.headSeen) return "refused by the HTTP library: malformed or oversized request head";
  return request.record.reason.empty() ? "no answer" : request.record.reason;
}

// Called by the library when a request ends, answered or not: writes its log line.
void completed(void* contextPointer, MHD_Connection*, void** state,
               enum MHD_RequestTerminationCode how) {
  auto& context = *static_cast<HttpService::Context*>(contextPointer);
  std::unique_ptr<PendingRequest> pending(static_cast<PendingRequest*>(*state));
  *state = nullptr;
  if (pending == nullptr) return;
  --context.inFlight;
  if (!pending->answered) {
    pending->record.reason = unanswered(*pending, how);
    pending->record.latencyMs =
        std::chrono::duration<double, std::milli>(Clock::now() - pending->started).count();
  }
  pending->record.bytesIn = pending->received;
  context.metrics->recordRequest(pending->outcome, pending->record.latencyMs / 1000);
  context.log->write(pending->record);
}

// Called by the library as each connection opens and closes: counts them, and under mutual
// TLS makes the handshake fail for a client that shows no certificate, or one the client CA
// did not sign.
void connectionChanged(void* contextPointer, MHD_Connection* connection, void**,
                       enum MHD_ConnectionNotificationCode code) {
  auto& context = *static_cast<HttpService::Context*>(contextPointer);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    context.metrics->connectionClosed();
    return;
  }
  context.metrics->connectionOpened();
  if (context.settings.tlsClientCa.empty()) return;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) return;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_cert(session, nullptr, 0);
}

}  // namespace

Result<FileDescriptor> listenOn(const std::string& host, int port, int backlog) {
  auto failure = [&](int error) {
    return Error(ErrorKind::io, "cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                    errnoMessage(error));
  };
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return failure(errno);
  // Address reuse only: SO_REUSEPORT would let a second server share the port silently
  // instead of failing to start.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return failure(EINVAL);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), backlog) != 0) {
    return failure(errno);
  }
  return socket;
}

Result<std::unique_ptr<HttpService>> HttpService::start(FileDescriptor listener,
                                                        const ServiceSettings& settings,
                                                        LoginEndpoint& endpoint, AccessLog& log,
                                                        Metrics& metrics) {
  std::unique_ptr<HttpService> service(new HttpService);
  service->context_ = std::make_unique<Context>();
  service->context_->settings = settings;
  service->context_->endpoint = &endpoint;
  service->context_->log = &log;
  service->context_->metrics = &metrics;
  // Each thread runs its own epoll loop over its share of the connections. TURBO reads and
  // writes before asking epoll, which saves a system call per request on busy connections;
  // the library sets TCP_NODELAY and corks replies so that each goes out in one segment.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ITC;
  Context* context = service->context_.get();
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, settings.threads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, settings.connectionLimit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, settings.idleTimeoutSeconds, nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(requestStarted), context},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), context}};
  if (!settings.tlsCertificate.empty()) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                       const_cast<char*>(context->settings.tlsCertificate.c_str())});
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(context->settings.tlsKey.c_str())});
  }
  if (!settings.tlsClientCa.empty()) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(context->settings.tlsClientCa.c_str())});
  }
  options.push_back(
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(connectionChanged), context});
  options.push_back({MHD_OPTION_END, 0, nullptr});
  service->daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, handle, context, MHD_OPTION_ARRAY,
                                      options.data(), MHD_OPTION_END);
  if (service->daemon_ == nullptr) {
    return Error(ErrorKind::io, "cannot start the HTTP service");
  }
  // The library closes the listening socket when it stops.
  [[maybe_unused]] int taken = listener.release();
  return service;
}

void HttpService::stopAccepting() {
  if (daemon_ == nullptr) return;
  MHD_socket listener = MHD_quiesce_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
}

std::int64_t HttpService::requestsInFlight() const {
  return context_->inFlight.load();
}

HttpService::~HttpService() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace server
