// The HTTP/1.1 side of the server: a listening socket it owns and a few worker threads, each
// with its own epoll loop over its share of the connections, so that idle connections cost
// no thread and kept-open connections are answered at once. Each connection reads requests
// in turn (kept alive and pipelined), optionally under TLS; RequestExchange answers each.
// Stopping to accept closes the listening socket; connections already open are served on,
// their replies telling the client to close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/tls_session.h"
#include "sys/file_descriptor.h"
#include "tools/device_login_server/access_log.h"
#include "tools/device_login_server/login_endpoint.h"
#include "tools/device_login_server/metrics.h"
#include "tools/device_login_server/request_exchange.h"

namespace server {

struct ServiceSettings {
  int threads = 1;
  unsigned connectionLimit = 10000;
  unsigned idleTimeoutSeconds = 120;
  bool gzip = false;
  std::optional<tls::Context>
      tls;  // a server context (tls::Context::createServer); none: plain HTTP
};

class ServiceWorker;

class HttpService {
 public:
  // Serves on `listener` (taken over) until the service is destroyed; each request's line
  // goes to `log`. Errors: epoll or threads that cannot be had.
  static Result<std::unique_ptr<HttpService>> start(FileDescriptor listener,
                                                    const ServiceSettings& settings,
                                                    LoginEndpoint& endpoint, AccessLog& log,
                                                    Metrics& metrics);

  // Closes the listening socket; connections already open are still served, and each
  // reply from now on closes its connection.
  void stopAccepting();

  // Requests whose first byte has arrived and whose reply is not yet all sent.
  std::int64_t requestsInFlight() const;

  // Accepted connections on which no request has begun yet.
  std::int64_t connectionsAwaitingFirstRequest() const;
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  struct Context;

 private:
  HttpService() = default;
  std::unique_ptr<Context> context_;
  std::vector<std::unique_ptr<ServiceWorker>> workers_;
};

}  // namespace server
