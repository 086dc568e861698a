// The HTTP side of the server, on libmicrohttpd: a few threads, each with its own epoll loop,
// share the connections, so idle connections cost no thread and kept-open connections are
// answered at once. Routes the login path to the endpoint, GET /healthz to "ok", and answers
// everything else with a JSON refusal: 404 for other paths, 405 for other methods, 413 as
// soon as a body is known to be too large, 400 for a head whose Content-Length fields
// disagree. One access log line per request, answered or not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "sys/file_descriptor.h"
#include "tools/device_login_server/access_log.h"
#include "tools/device_login_server/login_endpoint.h"
#include "tools/device_login_server/metrics.h"

struct MHD_Daemon;

namespace server {

// The largest request body taken; a login envelope is about 125 bytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024;
// How much of a body over that limit is read and discarded before the refusal is sent.
inline constexpr std::size_t kDrainBytes = std::size_t{16} * 1024 * 1024;

inline constexpr std::string_view kHealthPath = "/healthz";

struct ServiceSettings {
  int threads = 1;
  unsigned connectionLimit = 10000;
  unsigned idleTimeoutSeconds = 120;
  bool gzip = false;
  std::string tlsCertificate;  // PEM; empty: plain HTTP
  std::string tlsKey;          // PEM
  std::string tlsClientCa;     // PEM; empty: no client certificate asked for
};

// A listening TCP socket on `host` (an IPv4 address, dotted) and `port` whose queue takes `backlog`
// connections. Errors: "cannot listen on 127.0.0.1:8080: Address already in use".
Result<FileDescriptor> listenOn(const std::string& host, int port, int backlog);

class HttpService {
 public:
  // Serves on `listener` (taken over) until the service is destroyed; each request's line
  // goes to `log`.
  static Result<std::unique_ptr<HttpService>> start(FileDescriptor listener,
                                                    const ServiceSettings& settings,
                                                    LoginEndpoint& endpoint, AccessLog& log,
                                                    Metrics& metrics);

  // Closes the listening socket; connections already open are still served.
  void stopAccepting();

  // Requests whose request line has arrived and whose answer is not yet complete.
  std::int64_t requestsInFlight() const;
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  struct Context;

 private:
  HttpService() = default;
  std::unique_ptr<Context> context_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace server
