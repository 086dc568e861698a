// What a load run is told, by concern: where the requests go (target, proxy, TLS), what each
// one is and how long it may take, when they are due (the schedule), and the shape of the
// connections that carry them. Plain values, filled by the load command (or a test) and read
// by the engine and its connections; each connection is handed only the parts it needs.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.h"
#include "net/tls_session.h"
#include "net/url.h"
#include "tools/device_login/load/request_writer.h"
#include "tools/device_login/load/schedule.h"

namespace device_login {

// Where every connection goes.
struct TargetSettings {
  url::HttpUrl url;                         // the login URL (base URL and path)
  std::vector<sockaddr_storage> addresses;  // the resolved first hop; the first one is used
  // The HTTP proxy every connection goes through (addresses are then the proxy's), or none.
  std::optional<proxy::Proxy> proxy;
  tls::Context tls;  // for https URLs: the credentials every connection's session uses
};

// What each request says, and how long it may take.
struct RequestSettings {
  std::string secret;
  std::string userAgent;
  LoginFields fields;                        // identifier ("{n}": the request's number from 1)
  std::chrono::milliseconds timeout{10000};  // per request, from its due time
  // Most bytes of a reply body, decoded (gzip expansion counts); a larger reply ends its
  // request as too_large and its connection is closed.
  std::uint64_t maxBody = std::uint64_t{1} << 20;
};

// When the requests are due, and how many there are.
struct ScheduleSettings {
  double rate = 0;                // requests per second; 0: closed loop (unless there are stages)
  std::vector<RampStage> stages;  // an open loop whose rate ramps; the run lasts their length
  // Open loop: the requests due within each window of this length (counted from the start)
  // go out together as it opens, up to a window early, and their latency counts from when
  // they went. A coarser send for less CPU per request; the server sees bursts. 0: each
  // request goes at its own due time.
  std::chrono::nanoseconds batchWindow{0};
  // This generator's stripe of the schedule: the requests whose index is segment modulo
  // segments, so that several generators together send what one would.
  std::uint64_t segment = 0;
  std::uint64_t segments = 1;
  std::int64_t startAt = 0;              // Unix nanoseconds when the schedule starts; 0: at once
  std::chrono::nanoseconds duration{0};  // run for this long (when requests is 0)
  std::uint64_t requests = 0;            // or send this many
};

// How many connections carry the requests, on how many threads, and how.
struct ConnectionShape {
  int connections = 16;
  int threads = 1;
  // HTTP/2 (prior knowledge on http, "h2" by ALPN on https) with up to this many streams on
  // each connection; false: HTTP/1.1, one request at a time per connection.
  bool http2 = false;
  int streams = 100;
};

struct LoadSettings {
  TargetSettings target;
  RequestSettings request;
  ScheduleSettings schedule;
  ConnectionShape shape;
  // Readable once the run must end early (an interrupt); -1: never.
  int stopFd = -1;
};

}  // namespace device_login
