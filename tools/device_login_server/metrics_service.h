// The metrics listener: its own libmicrohttpd daemon (one thread) that answers GET /metrics
// with the exposition of the moment, so that scrapes never queue behind logins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "sys/file_descriptor.h"

struct MHD_Daemon;

namespace server {

class MetricsService {
 public:
  // Serves on `listener` (taken over) until destroyed; `exposition` makes each answer.
  static Result<std::unique_ptr<MetricsService>> start(FileDescriptor listener,
                                                       std::function<std::string()> exposition);
  ~MetricsService();
  MetricsService(const MetricsService&) = delete;
  MetricsService& operator=(const MetricsService&) = delete;

 private:
  MetricsService() = default;
  std::function<std::string()> exposition_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace server
