#include "tools/device_login_server/metrics_service.h"

#include <microhttpd.h>

#include <new>
#include <string_view>
#include <utility>

namespace server {
namespace {

enum MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body,
                      const char* contentType) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  enum MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

enum MHD_Result handle(void* exposition, MHD_Connection* connection, const char* url,
                       const char* method, const char*, const char*, std::size_t* uploadSize,
                       void** state) {
  if (*state == nullptr) {  // the head: wait for the body, if any
    *state = connection;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  try {
    if (std::string_view(url) != "/metrics") {
      return reply(connection, 404, "no such endpoint; metrics are at /metrics\n",
                   "text/plain; charset=utf-8");
    }
    if (std::string_view(method) != MHD_HTTP_METHOD_GET &&
        std::string_view(method) != MHD_HTTP_METHOD_HEAD) {
      return reply(connection, 405, "use GET\n", "text/plain; charset=utf-8");
    }
    return reply(connection, 200, (*static_cast<std::function<std::string()>*>(exposition))(),
                 "text/plain; version=0.0.4; charset=utf-8");
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

}  // namespace

Result<std::unique_ptr<MetricsService>> MetricsService::start(
    FileDescriptor listener, std::function<std::string()> exposition) {
  std::unique_ptr<MetricsService> service(new MetricsService);
  service->exposition_ = std::move(exposition);
  service->daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, handle,
                       &service->exposition_, MHD_OPTION_LISTEN_SOCKET, listener.get(),
                       MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (service->daemon_ == nullptr) {
    return Error(ErrorKind::io, "cannot start the metrics service");
  }
  // The library closes the listening socket when it stops.
  [[maybe_unused]] int taken = listener.release();
  return service;
}

MetricsService::~MetricsService() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace server
