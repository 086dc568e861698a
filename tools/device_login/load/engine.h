// The load engine: login requests over persistent HTTP/1.1 connections
// (tools/device_login/load/h1_connection.h), or HTTP/2 ones with many streams each
// (tools/device_login/load/h2_connection.h), one epoll loop per thread, each thread owning
// its share of the connections. The engine keeps the schedule, the loop, the wind-down and
// the collection of results; it drives every connection through one ConnectionContext
// (tools/device_login/load/connection_context.h). What follows says "connection" for
// HTTP/1.1; over HTTP/2 a due request waits for a free stream instead.
//
// Open loop (rate > 0): request i is due at start + i / rate; a due request goes out on the
// next free connection of its thread, and its latency counts from the moment it was due, so
// that a server that stalls shows in the latency of every request that waited (no
// coordinated omission). Closed loop (rate 0): every connection sends its next request as
// soon as the reply to the last one is complete; latency counts from the send.
//
// Through an HTTP proxy, each connection goes to the proxy: http requests in absolute form
// over it, https ones inside a CONNECT tunnel of the connection's own, with TLS to the server
// (its certificate checked against the URL's host) through the tunnel. Opening a connection,
// tunnel and handshake included, lies inside the request that needed it, as it does directly.
//
// Every request ends in exactly one outcome; its latency, until that outcome was known, is
// recorded in microseconds. Results come out per whole second of the run, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "stats/histogram.h"
#include "tools/device_login/load/clock.h"
#include "tools/device_login/load/outcome.h"
#include "tools/device_login/load/settings.h"

namespace device_login {

// Latencies in microseconds, up to an hour, three significant digits.
const stats::HistogramLayout& latencyLayout();

// One second of the run (the last one may be shorter).
struct LoadInterval {
  double runStartTime = 0;  // the run's start, Unix seconds
  std::int64_t index = 0;   // seconds after the start
  double length = 1;        // seconds
  stats::Histogram latency{latencyLayout()};
  OutcomeCounts outcomes;
  std::string firstError;    // the first transport failure's description in this interval
  std::string firstRefusal;  // the first refusal's message in this interval
  // The run's first request, when it went out in this interval: seconds after the start
  // when it was due and when it was handed to a connection; -1 otherwise.
  double firstDue = -1;
  double firstSent = -1;
};

struct LoadTotals {
  double startTime = 0;     // Unix seconds: the schedule's start (startAt when given)
  double duration = 0;      // seconds, from the start to the last outcome
  bool stopped = false;     // ended early by stopFd
  double stoppedAfter = 0;  // seconds after the start when it was
  // Requests that had no outcome when the run wound down: due but never sent, or sent and
  // cut off once the wind-down's grace (1 s, or the timeout when that is shorter) was over.
  std::uint64_t abandonedUnsent = 0;
  std::uint64_t abandonedInFlight = 0;
};

// When the schedule ends (its duration reached) or stopFd becomes readable, no request goes
// out any more; requests in flight get at most the wind-down's grace to end, and the last
// interval closes when they have. Requests that never got an outcome are counted as
// abandoned, not as failures.
//
// With startAt, the run waits for that instant (or the stop descriptor) and its schedule
// counts from it, even when the wait ended a little late.
//
// Runs the load. `onInterval` is called on the calling thread for every second as soon as
// all threads are past it, in order. Errors: a thread's event loop that cannot be made or
// waited on (kind io).
Result<LoadTotals> runLoad(const LoadSettings& settings,
                           const std::function<void(const LoadInterval&)>& onInterval);

}  // namespace device_login
