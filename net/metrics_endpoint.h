// A small HTTP endpoint for Prometheus scrapes: one thread that answers GET /metrics on its
// own listening socket with the text of the moment, one request per connection. It is meant
// for a scraper every few seconds, not for traffic: connections are served one at a time
// and each has a few seconds to send its request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "sys/file_descriptor.h"

namespace net {

class MetricsEndpoint {
 public:
  // Listens on `host` (an IPv4 address) and `port` and serves until destroyed; `exposition`
  // makes each answer, on the endpoint's thread. Errors: an address that cannot be listened
  // on (net::listenOn: "cannot listen on 127.0.0.1:9464: address already in use"), a thread
  // that cannot be started (kind io).
  static Result<std::unique_ptr<MetricsEndpoint>> start(const std::string& host, int port,
                                                        std::function<std::string()> exposition);
  // The same on a listening socket made elsewhere (net::listenOn; taken over). Errors: a thread
  // that cannot be started (kind io).
  static Result<std::unique_ptr<MetricsEndpoint>> serveOn(FileDescriptor listener,
                                                          std::function<std::string()> exposition);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  MetricsEndpoint() = default;
  void serve();
  void answer(int connection);

  std::function<std::string()> exposition_;
  FileDescriptor listener_;
  FileDescriptor stopRead_;  // readable once the endpoint must stop
  FileDescriptor stopWrite_;
  std::thread thread_;
};

}  // namespace net
