#include "tools/device_login_server/http_service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "sys/errno_text.h"
#include "sys/file_io.h"

namespace server {

struct HttpService::Context {
  ServiceSettings settings;
  LoginEndpoint* endpoint = nullptr;
};

namespace {

// One line on standard error, in one write so that lines from parallel requests never mix.
void logLine(std::string line) {
  line += '\n';
  [[maybe_unused]] Error ignored = file_io::writeAll(STDERR_FILENO, line);
}

// Where a request goes, decided from its head.
enum class Route { kLogin, kMethodNotAllowed, kNotFound };

// A request whose head has arrived: its route and, for a login, its body so far.
struct PendingRequest {
  Route route = Route::kNotFound;
  std::string body;
  std::size_t received = 0;  // body bytes received, kept or not
  bool tooLarge = false;     // the body outgrew kMaxBodyBytes and is being discarded
};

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

// The request as its log line shows it: "POST /v1/auth/login/device?redirect=1".
std::string describe(MHD_Connection* connection, const char* method, const char* url) {
  std::string target = std::string(method) + " " + url;
  char separator = '?';
  for (const auto& [name, value] : headerFields(connection, MHD_GET_ARGUMENT_KIND)) {
    target += separator;
    target += name;
    target += '=';
    target += value;
    separator = '&';
  }
  return target;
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

// Sends `answer` and writes the request's log line.
enum MHD_Result send(MHD_Connection* connection, const Answer& answer, const std::string& target) {
  MHD_Response* response =
      answer.fixedBody != nullptr
          ? MHD_create_response_from_buffer(answer.fixedBody->size(),
                                            const_cast<char*>(answer.fixedBody->data()),
                                            MHD_RESPMEM_PERSISTENT)
          : MHD_create_response_from_buffer(
                answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (answer.fixedBody != nullptr || !answer.body.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/json; charset=utf-8");
  }
  if (answer.gzipped) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  if (!answer.location.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, answer.location.c_str());
  }
  if (!answer.allow.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, answer.allow.c_str());
  }
  enum MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  logLine(target + " " + std::to_string(answer.status) + " " + answer.note);
  return queued;
}

Answer tooLarge() {
  return refusal(413, "request body over " + std::to_string(kMaxBodyBytes) + " bytes");
}

Answer notFound() {
  Answer answer = refusal(404, "no such endpoint");
  answer.note = "no such endpoint";
  return answer;
}

Answer methodNotAllowed(std::string_view method) {
  Answer answer = refusal(405, "method " + std::string(method) + " not allowed, use POST");
  answer.allow = "POST";
  answer.note = "method not allowed";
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

Answer answerFor(const PendingRequest& request, std::string_view method) {
  switch (request.route) {
    case Route::kNotFound:
      return notFound();
    case Route::kMethodNotAllowed:
      return methodNotAllowed(method);
    case Route::kLogin:
      break;
  }
  return tooLarge();
}

// Called by the library for each request: first when its head is complete (`*state` null),
// then for each piece of the body, then once more with no data when the body is complete.
enum MHD_Result handle(void* contextPointer, MHD_Connection* connection, const char* url,
                       const char* method, const char*, const char* upload, std::size_t* uploadSize,
                       void** state) {
  auto& context = *static_cast<HttpService::Context*>(contextPointer);
  try {
    auto* pending = static_cast<PendingRequest*>(*state);
    if (pending == nullptr) {
      auto request = std::make_unique<PendingRequest>();
      request->route = std::string_view(url) != kLoginPath                ? Route::kNotFound
                       : std::string_view(method) != MHD_HTTP_METHOD_POST ? Route::kMethodNotAllowed
                                                                          : Route::kLogin;
      if (refuseBeforeBody(connection)) {
        request->tooLarge = true;
        return send(connection, answerFor(*request, method), describe(connection, method, url));
      }
      *state = request.release();
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      pending->received += *uploadSize;
      if (pending->route == Route::kLogin && !pending->tooLarge) {
        if (pending->body.size() + *uploadSize > kMaxBodyBytes) {
          pending->tooLarge = true;
          std::string().swap(pending->body);
        } else {
          pending->body.append(upload, *uploadSize);
        }
      }
      *uploadSize = 0;
      if (pending->received > kDrainBytes) {
        pending->tooLarge = true;
        return send(connection, answerFor(*pending, method), describe(connection, method, url));
      }
      return MHD_YES;
    }
    Answer answer;
    if (pending->route != Route::kLogin || pending->tooLarge) {
      answer = answerFor(*pending, method);
    } else {
      HeaderFields headers = headerFields(connection, MHD_HEADER_KIND);
      answer = context.endpoint->answer(redirectCounter(connection), headers, pending->body);
      if (context.settings.gzip && acceptsGzip(connection)) compressBody(answer);
    }
    return send(connection, answer, describe(connection, method, url));
  } catch (const std::bad_alloc&) {
    logLine(std::string(method) + " " + url + " dropped: out of memory");
    return MHD_NO;
  }
}

void completed(void*, MHD_Connection*, void** state, enum MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*state);
  *state = nullptr;
}

}  // namespace

Result<FileDescriptor> listenOnLoopback(int port, int backlog) {
  auto failure = [port](int error) {
    return Error(ErrorKind::io,
                 "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + errnoMessage(error));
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
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), backlog) != 0) {
    return failure(errno);
  }
  return socket;
}

Result<std::unique_ptr<HttpService>> HttpService::start(FileDescriptor listener,
                                                        const ServiceSettings& settings,
                                                        LoginEndpoint& endpoint) {
  std::unique_ptr<HttpService> service(new HttpService);
  service->context_ = std::make_unique<Context>(Context{settings, &endpoint});
  // Each thread runs its own epoll loop over its share of the connections. TURBO reads and
  // writes before asking epoll, which saves a system call per request on busy connections;
  // the library sets TCP_NODELAY and corks replies so that each goes out in one segment.
  service->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO, 0, nullptr, nullptr, handle,
      service->context_.get(), MHD_OPTION_LISTEN_SOCKET, listener.get(),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings.threads),
      MHD_OPTION_CONNECTION_LIMIT, settings.connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      settings.idleTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_END);
  if (service->daemon_ == nullptr) {
    return Error(ErrorKind::io, "cannot start the HTTP service");
  }
  // The library closes the listening socket when it stops.
  [[maybe_unused]] int taken = listener.release();
  return service;
}

HttpService::~HttpService() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace server
