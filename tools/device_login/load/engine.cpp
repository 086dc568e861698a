#include "tools/device_login/load/engine.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "net/deadline.h"
#include "net/event_loop.h"
#include "net/proxy_tunnel.h"
#include "tools/device_login/load/h1_connection.h"
#include "tools/device_login/load/h2_connection.h"
#include "tools/device_login/load/request_writer.h"

namespace device_login {
namespace {

using Nanos = std::int64_t;
constexpr Nanos kSecond = 1'000'000'000;
// How often waiting requests are checked against their deadlines.
constexpr Nanos kDeadlineCheck = 5'000'000;
constexpr std::size_t kReadBytes = std::size_t{64} * 1024;
constexpr std::size_t kEventsPerWait = 256;
// How long requests in flight may take to end once the run winds down (at most the timeout).
constexpr Nanos kWindDownGrace = kSecond;
// The event key of the stop descriptor; connection keys hold a 32-bit index below it.
constexpr std::uint64_t kStopKey = ~std::uint64_t{0};

// How the requests travel: to an HTTP proxy in absolute form when one carries http, else as
// to the server itself (a tunnel carries the request unchanged).
transport::Route routeOf(const LoadSettings& settings) {
  transport::Route route;
  if (settings.target.proxy && !settings.target.url.https) {
    route.absoluteForm = true;
    route.proxyAuthorization = settings.target.proxy->authorization;
  }
  return route;
}

// Gathers each thread's part of every second and hands whole seconds, in order, to the
// thread that runs the load.
class IntervalCollector {
 public:
  explicit IntervalCollector(int threads) : threads_(threads) {}

  // A thread's results for second `index`; `end` is when its part of it ended (nanoseconds
  // after the start).
  void deliver(std::int64_t index, const LoadInterval& part, Nanos end) {
    std::lock_guard lock(mutex_);
    Pending& pending = pending_[index];
    pending.interval.index = index;
    pending.interval.latency.add(part.latency);
    pending.interval.outcomes.add(part.outcomes);
    if (pending.interval.firstError.empty()) pending.interval.firstError = part.firstError;
    if (pending.interval.firstRefusal.empty()) pending.interval.firstRefusal = part.firstRefusal;
    if (part.firstDue >= 0 &&
        (pending.interval.firstDue < 0 || part.firstDue < pending.interval.firstDue)) {
      pending.interval.firstDue = part.firstDue;
      pending.interval.firstSent = part.firstSent;
    }
    pending.end = std::max(pending.end, end);
    ++pending.delivered;
    ready_.notify_one();
  }

  // A thread has delivered its last second, `index` (-1: none).
  void finished(std::int64_t index) {
    std::lock_guard lock(mutex_);
    finishedAt_.push_back(index);
    ready_.notify_one();
  }

  // Waits for the next whole second; false once every thread has finished before it.
  bool next(LoadInterval& interval, Nanos& end) {
    std::unique_lock lock(mutex_);
    while (true) {
      auto finishedBefore = static_cast<int>(std::count_if(
          finishedAt_.begin(), finishedAt_.end(), [this](std::int64_t i) { return i < next_; }));
      if (finishedBefore == threads_) return false;
      auto found = pending_.find(next_);
      int delivered = found == pending_.end() ? 0 : found->second.delivered;
      if (found != pending_.end() && delivered + finishedBefore == threads_) {
        interval = std::move(found->second.interval);
        end = found->second.end;
        pending_.erase(found);
        ++next_;
        return true;
      }
      ready_.wait(lock);
    }
  }

 private:
  struct Pending {
    LoadInterval interval;
    Nanos end = 0;
    int delivered = 0;
  };
  const int threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::int64_t, Pending> pending_;
  std::vector<std::int64_t> finishedAt_;
  std::int64_t next_ = 0;
};

struct Shared {
  const LoadSettings& settings;
  const RunSchedule schedule;             // built once for every thread
  Nanos start = 0;                        // monotonic
  Nanos end = 0;                          // monotonic; duration runs only
  std::atomic<std::uint64_t> claimed{0};  // closed loop with a request count
  std::atomic<std::uint64_t> sealed{0};   // requests sealed so far, by every thread
  IntervalCollector collector;
  std::mutex errorMutex;
  Error error;
  std::atomic<bool> stopped{false};
  std::atomic<Nanos> stoppedAt{0};  // after the start
  std::atomic<std::uint64_t> abandonedUnsent{0};
  std::atomic<std::uint64_t> abandonedInFlight{0};
};

class Worker {
 public:
  Worker(Shared& shared, int id, int connections)
      : shared_(shared),
        settings_(shared.settings),
        writer_(settings_.target.url, settings_.request.secret, settings_.request.userAgent,
                settings_.request.fields, routeOf(settings_)),
        schedule_(shared.schedule),
        buffer_(new char[kReadBytes]) {
    nextSequence_ = static_cast<std::uint64_t>(id);
    context_.loop = &loop_;
    context_.target = &settings_.target;
    context_.request = &settings_.request;
    context_.streams = settings_.shape.streams;
    context_.writer = &writer_;
    context_.nextNumber = [this] { return shared_.sealed.fetch_add(1) + 1; };
    context_.ended = [this](const RequestEnd& end) { ended(end); };
    context_.released = [this](std::uint32_t index) { released(index); };
    context_.buffer = buffer_.get();
    context_.bufferBytes = kReadBytes;
    Deadline limit(settings_.request.timeout);
    context_.awaitingText = limit.exceeded("awaiting the reply");
    context_.sendingText = limit.exceeded("sending the request");
    context_.handshakeText = limit.exceeded("connecting to " + settings_.target.url.hostPort);
    context_.queuedText = limit.exceeded(settings_.shape.http2 ? "waiting for a free stream"
                                                               : "waiting for a free connection");
    if (settings_.target.proxy) {
      const std::string& proxy = settings_.target.proxy->hostPort;
      context_.connectingText = limit.exceeded("connecting to the proxy " + proxy);
      context_.tunnelText = limit.exceeded("awaiting the proxy's reply to CONNECT");
      context_.connectFailure = "proxy: connect " + proxy + ": ";
      context_.tunnelAuthority = proxy::tunnelAuthority(settings_.target.url);
      context_.tunnelRequest =
          proxy::connectRequest(context_.tunnelAuthority, settings_.target.proxy->authorization);
    } else {
      context_.connectingText = context_.handshakeText;
      context_.connectFailure = "connect " + settings_.target.url.hostPort + ": ";
    }
    for (int i = 0; i < connections; ++i) {
      auto index = static_cast<std::uint32_t>(i);
      if (settings_.shape.http2) {
        h2_.push_back(std::make_unique<H2LoadConnection>(context_, index));
      } else {
        h1_.push_back(std::make_unique<H1LoadConnection>(context_, index));
      }
    }
  }

  void run() {
    Result<EventLoop> loop = EventLoop::create();
    if (!loop.ok()) {
      stop(loop.error);
      shared_.collector.finished(-1);
      return;
    }
    loop_ = std::move(loop.value);
    if (settings_.stopFd >= 0) {
      if (Error error = loop_.watch(settings_.stopFd, EPOLLIN, kStopKey)) {
        stop(error);
        shared_.collector.finished(-1);
        return;
      }
    }
    for (std::size_t i = 0; i < h1_.size(); ++i) idle_.push_back(i);
    std::array<epoll_event, kEventsPerWait> events;
    while (true) {
      Nanos now = monotonicNanos();
      if (shared_.stopped.load(std::memory_order_relaxed)) stopIssuing(now);
      endRests(now);
      // Requests past their deadline end first, so that a connection they freed takes its
      // next request in this pass rather than at the next wakeup (up to a second later).
      if (now >= nextDeadlineCheck_) {
        expire(now);
        nextDeadlineCheck_ = now + kDeadlineCheck;
      }
      startRequests(now);
      deliverEndedIntervals(now);
      if (!issuing(now) && windDownEnd_ == 0 && settings_.schedule.requests == 0)
        beginWindDown(now);
      // A run whose last requests went early (--batch-window) lasts until they were due.
      if (holdUntil_ != 0 && now >= holdUntil_) holdUntil_ = 0;
      if (!issuing(now) && queued_.empty() && inFlight() == 0 && holdUntil_ == 0) break;
      if (windDownEnd_ != 0 && now >= windDownEnd_) {
        abandonRemaining();
        break;
      }

      Result<int> count = loop_.wait(events, std::max<Nanos>(0, wakeAt() - monotonicNanos()));
      if (!count.ok()) {
        stop(count.error);
        break;
      }
      dispatch(std::span(events).first(static_cast<std::size_t>(count.value)));
    }
    Nanos end = monotonicNanos() - shared_.start;
    shared_.collector.deliver(interval_.index, interval_, end);
    shared_.collector.finished(interval_.index);
  }

 private:
  // Requests handed to a connection that have not ended yet.
  std::size_t inFlight() const {
    if (!settings_.shape.http2) return static_cast<std::size_t>(busy_);
    std::size_t held = 0;
    for (const auto& connection : h2_) held += connection->inFlight();
    return held;
  }

  // A request on an HTTP/2 connection ended.
  void ended(const RequestEnd& end) {
    if (end.outcome == Outcome::refused && interval_.firstRefusal.empty())
      interval_.firstRefusal = std::string(end.refusal);
    record(end.outcome, end.due, end.code, end.status, end.message);
  }

  // Notes the run's first request, due at `due`, as it goes out.
  void noteFirst(Nanos due) {
    if (sentAny_) return;
    sentAny_ = true;
    interval_.firstDue = static_cast<double>(due - shared_.start) / 1e9;
    interval_.firstSent = static_cast<double>(monotonicNanos() - shared_.start) / 1e9;
  }

  // HTTP/2: due requests go to the connections with a free stream, in turn.
  void startStreams(Nanos now) {
    if (schedule_.openLoop()) {
      while (!queued_.empty()) {
        H2LoadConnection* free = nullptr;
        for (std::size_t tried = 0; tried < h2_.size() && free == nullptr; ++tried) {
          H2LoadConnection& next = *h2_[nextH2_];
          nextH2_ = (nextH2_ + 1) % h2_.size();
          if (next.freeStreams(now) > 0) free = &next;
        }
        if (free == nullptr) break;
        Nanos due = takeQueued(now);
        noteFirst(due);
        free->start(due);
      }
      for (const auto& connection : h2_) connection->sendStarted();
      return;
    }
    // Each connection fills the streams it had free at the start of this pass: one whose
    // requests fail at once (a refused connection) waits for the next turn of the loop.
    for (const auto& connection : h2_) {
      std::size_t free = connection->freeStreams(now);
      for (std::size_t i = 0; i < free && claim(now); ++i) {
        noteFirst(now);
        connection->start(now);
      }
      connection->sendStarted();
    }
  }

  // The stop descriptor became readable, here or in another thread: nothing more goes out,
  // and requests still waiting for a connection are abandoned.
  void stopIssuing(Nanos now) {
    if (stopSeen_) return;
    stopSeen_ = true;
    if (settings_.stopFd >= 0) loop_.forget(settings_.stopFd);
    haveNextDue_ = false;
    exhausted_ = true;
    holdUntil_ = 0;
    // Requests released ahead of their due time (--batch-window) were not due yet: they
    // never were part of the run.
    auto due = static_cast<std::uint64_t>(
        std::count_if(queued_.begin(), queued_.end(), [now](Nanos at) { return at <= now; }));
    shared_.abandonedUnsent.fetch_add(due, std::memory_order_relaxed);
    queued_.clear();
    if (windDownEnd_ == 0) beginWindDown(now);
  }

  // The grace counts from the schedule's end: now, or the due time of the last requests
  // when they went early (--batch-window).
  void beginWindDown(Nanos now) {
    Nanos timeout = std::chrono::nanoseconds(settings_.request.timeout).count();
    windDownEnd_ = std::max(now, holdUntil_) + std::min(kWindDownGrace, timeout);
  }

  // The wind-down's grace is over: what has no outcome yet is abandoned.
  void abandonRemaining() {
    shared_.abandonedUnsent.fetch_add(queued_.size(), std::memory_order_relaxed);
    queued_.clear();
    for (const auto& connection : h2_)
      shared_.abandonedInFlight.fetch_add(connection->abandon(), std::memory_order_relaxed);
    for (const auto& connection : h1_) {
      if (!connection->busy()) continue;
      shared_.abandonedInFlight.fetch_add(1, std::memory_order_relaxed);
      connection->abandon();
      --busy_;
    }
  }

  // Hands every interval that ended by `now` to the collector.
  void deliverEndedIntervals(Nanos now) {
    while (now >= shared_.start + (interval_.index + 1) * kSecond) {
      shared_.collector.deliver(interval_.index, interval_, (interval_.index + 1) * kSecond);
      nextInterval();
    }
  }

  // When the loop must look again without an event: the interval's end, the next due
  // request, the next deadline check, or the end of a timed closed-loop run.
  Nanos wakeAt() const {
    Nanos at = shared_.start + (interval_.index + 1) * kSecond;
    if (schedule_.openLoop() && haveNextDue_)
      at = std::min(at, windowOpening(dueOf(nextSequence_)));
    if (inFlight() > 0 || !queued_.empty()) at = std::min(at, nextDeadlineCheck_);
    if (!schedule_.openLoop() && settings_.schedule.requests == 0 &&
        (!idle_.empty() || settings_.shape.http2))
      at = std::min(at, shared_.end);
    if (windDownEnd_ != 0) at = std::min(at, windDownEnd_);
    if (holdUntil_ != 0) at = std::min(at, holdUntil_);
    for (std::size_t index : resting_) at = std::min(at, h1_[index]->restUntil());
    return at;
  }

  // Connections whose rest is over take requests again.
  void endRests(Nanos now) {
    std::erase_if(resting_, [this, now](std::size_t index) {
      H1LoadConnection& connection = *h1_[index];
      if (connection.restUntil() > now) return false;
      connection.endRest();
      idle_.push_back(index);
      return true;
    });
  }

  // Passes each event to its connection; events of a connection's earlier socket are dropped.
  void dispatch(std::span<const epoll_event> events) {
    for (const epoll_event& event : events) {
      std::uint64_t key = event.data.u64;
      if (key == kStopKey) {
        markStopped();
        continue;
      }
      auto generation = static_cast<std::uint32_t>(key >> 32);
      if (settings_.shape.http2) {
        H2LoadConnection& connection = *h2_[key & 0xffffffff];
        if (connection.generation() == generation) connection.onEvents(event.events);
        continue;
      }
      H1LoadConnection& connection = *h1_[key & 0xffffffff];
      if (connection.generation() == generation) connection.onEvents(event.events);
    }
  }

  Nanos dueOf(std::uint64_t sequence) const { return shared_.start + schedule_.dueNanos(sequence); }

  // The first request waiting for a connection, taken at `now`: when its latency counts from,
  // its due time or, sent ahead of it (--batch-window), its send.
  Nanos takeQueued(Nanos now) {
    Nanos due = std::min(queued_.front(), now);
    queued_.pop_front();
    return due;
  }

  // --batch-window: when the window holding `due` opens (`due` itself without windows).
  Nanos windowOpening(Nanos due) const {
    return shared_.start + schedule_.windowOpening(due - shared_.start);
  }

  // The last due time released at `now`: `now`, or with windows the end of the open one.
  Nanos releasedThrough(Nanos now) const {
    return shared_.start + schedule_.releasedThrough(now - shared_.start);
  }

  bool issuing(Nanos now) const {
    if (schedule_.openLoop()) return haveNextDue_;
    if (settings_.schedule.requests > 0) return !exhausted_;
    return now < shared_.end && !stopSeen_;
  }

  // The first thread to see the stop descriptor notes when the run was stopped.
  void markStopped() {
    Nanos after = monotonicNanos() - shared_.start;
    bool expected = false;
    if (shared_.stopped.compare_exchange_strong(expected, true)) shared_.stoppedAt.store(after);
  }

  // Closed loop: may one more request go out?
  bool claim(Nanos now) {
    if (settings_.schedule.requests > 0) {
      if (exhausted_) return false;
      if (shared_.claimed.fetch_add(1, std::memory_order_relaxed) < settings_.schedule.requests)
        return true;
      exhausted_ = true;
      return false;
    }
    return now < shared_.end && !stopSeen_;
  }

  void startRequests(Nanos now) {
    if (schedule_.openLoop()) {
      Nanos through = releasedThrough(now);
      while (haveNextDue_ && dueOf(nextSequence_) <= through) {
        queued_.push_back(dueOf(nextSequence_));
        if (queued_.back() > now) holdUntil_ = std::max(holdUntil_, queued_.back());
        nextSequence_ += static_cast<std::uint64_t>(settings_.shape.threads);
        updateHaveNextDue();
      }
      if (settings_.shape.http2) {
        startStreams(now);
        return;
      }
      while (!queued_.empty() && !idle_.empty()) {
        Nanos due = takeQueued(now);
        std::size_t index = idle_.back();
        idle_.pop_back();
        start(index, due);
      }
      return;
    }
    if (settings_.shape.http2) {
      startStreams(now);
      return;
    }
    // Each connection idle now sends at most once in this pass: one whose request fails at
    // once (no socket, a refused connection) waits for the next turn of the loop.
    starting_.swap(idle_);
    std::size_t started = 0;
    while (started < starting_.size() && claim(now)) start(starting_[started++], now);
    idle_.insert(idle_.end(), starting_.begin() + static_cast<std::ptrdiff_t>(started),
                 starting_.end());
    starting_.clear();
  }

  void updateHaveNextDue() { haveNextDue_ = schedule_.holds(nextSequence_); }

  void start(std::size_t index, Nanos due) {
    noteFirst(due);
    ++busy_;
    h1_[index]->start(due);
  }

  // An HTTP/1.1 connection ended its request: it takes the next one, once rested when its
  // socket could not be made.
  void released(std::uint32_t index) {
    --busy_;
    if (h1_[index]->restUntil() != 0) {
      resting_.push_back(index);
    } else {
      idle_.push_back(index);
    }
  }

  void expire(Nanos now) {
    Nanos timeout = std::chrono::nanoseconds(settings_.request.timeout).count();
    while (!queued_.empty() && queued_.front() + timeout <= now) {
      record(Outcome::deadline, queued_.front(), 0, 0, context_.queuedText);
      queued_.pop_front();
    }
    for (const auto& connection : h2_) connection->expire(now);
    for (const auto& connection : h1_) connection->expire(now);
  }

  void record(Outcome outcome, Nanos due, std::int64_t code, int status, std::string_view message) {
    Nanos latency = monotonicNanos() - due;
    interval_.latency.record(latency / 1000);
    ++interval_.outcomes.byOutcome[static_cast<std::size_t>(outcome)];
    if (outcome == Outcome::refused) ++interval_.outcomes.refusedByCode[code];
    if (outcome == Outcome::httpError) ++interval_.outcomes.httpErrorByStatus[status];
    if (!message.empty() && interval_.firstError.empty()) interval_.firstError = message;
  }

  void nextInterval() {
    ++interval_.index;
    interval_.latency.reset();
    interval_.outcomes = OutcomeCounts();
    interval_.firstError.clear();
    interval_.firstRefusal.clear();
    interval_.firstDue = -1;
    interval_.firstSent = -1;
  }

  void stop(const Error& error) {
    std::lock_guard lock(shared_.errorMutex);
    if (!shared_.error) shared_.error = error;
  }

  Shared& shared_;
  const LoadSettings& settings_;
  LoginRequestWriter writer_;
  const RunSchedule& schedule_;
  EventLoop loop_;
  ConnectionContext context_;
  std::vector<std::unique_ptr<H1LoadConnection>> h1_;  // HTTP/1.1
  std::vector<std::unique_ptr<H2LoadConnection>> h2_;  // HTTP/2
  std::size_t nextH2_ = 0;                             // the connection tried first
  std::vector<std::size_t> idle_;      // connections without a request (open or closed)
  std::vector<std::size_t> starting_;  // closed loop: the idle connections of one pass
  std::vector<std::size_t> resting_;   // closed connections waiting out their restUntil
  std::deque<Nanos> queued_;           // due times of requests waiting for a connection
  Nanos holdUntil_ = 0;  // the latest due time of a request released early; 0 once passed
  std::uint64_t nextSequence_ = 0;
  bool haveNextDue_ = true;
  bool exhausted_ = false;
  bool stopSeen_ = false;
  bool sentAny_ = false;
  Nanos windDownEnd_ = 0;  // 0 until the run winds down
  int busy_ = 0;
  Nanos nextDeadlineCheck_ = 0;
  LoadInterval interval_;
  std::unique_ptr<char[]> buffer_;
};

// Waits until the Unix time `at` (nanoseconds), or until `stopFd` is readable.
void waitUntil(std::int64_t at, int stopFd) {
  while (true) {
    std::int64_t left = at - unixNanosNow();
    if (left <= 0) return;
    pollfd stop{stopFd, POLLIN, 0};
    // Rounded up: the wait ends at the instant or just after it, never before.
    int milliseconds =
        static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 60'000));
    if (::poll(&stop, stopFd >= 0 ? 1 : 0, milliseconds) > 0) return;
  }
}

}  // namespace

const stats::HistogramLayout& latencyLayout() {
  static const stats::HistogramLayout layout(1, 3600LL * 1000 * 1000, 3);
  return layout;
}

Result<LoadTotals> runLoad(const LoadSettings& settings,
                           const std::function<void(const LoadInterval&)>& onInterval) {
  Shared shared{settings,
                RunSchedule(settings.schedule),
                0,
                0,
                {},
                {},
                IntervalCollector(settings.shape.threads),
                {},
                {}};
  LoadTotals totals;
  if (settings.schedule.startAt > 0) waitUntil(settings.schedule.startAt, settings.stopFd);
  // The schedule's zero on the monotonic clock: the planned instant, even when the wait
  // ended late (the requests due meanwhile then count their latency from their due time).
  std::int64_t wallNow = unixNanosNow();
  std::int64_t startWall = settings.schedule.startAt > 0 ? settings.schedule.startAt : wallNow;
  totals.startTime = static_cast<double>(startWall) / 1e9;
  shared.start = monotonicNanos() - (wallNow - startWall);
  shared.end = shared.start + settings.schedule.duration.count();

  std::vector<std::thread> threads;
  for (int t = 0; t < settings.shape.threads; ++t) {
    int share = settings.shape.connections / settings.shape.threads +
                (t < settings.shape.connections % settings.shape.threads ? 1 : 0);
    threads.emplace_back([&shared, t, share] {
      try {
        Worker worker(shared, t, share);
        worker.run();
      } catch (const std::bad_alloc&) {
        {
          std::lock_guard lock(shared.errorMutex);
          if (!shared.error) shared.error = Error(ErrorKind::memory, "out of memory");
        }
        shared.collector.finished(-1);
      }
    });
  }
  LoadInterval interval;
  Nanos end = 0;
  Nanos lastEnd = 0;
  while (shared.collector.next(interval, end)) {
    interval.length = static_cast<double>(end - interval.index * kSecond) / 1e9;
    interval.runStartTime = totals.startTime;
    lastEnd = end;
    onInterval(interval);
  }
  for (std::thread& thread : threads) thread.join();
  if (shared.error) return shared.error;
  totals.duration = static_cast<double>(lastEnd) / 1e9;
  totals.stopped = shared.stopped.load();
  totals.stoppedAfter = static_cast<double>(shared.stoppedAt.load()) / 1e9;
  totals.abandonedUnsent = shared.abandonedUnsent.load();
  totals.abandonedInFlight = shared.abandonedInFlight.load();
  return totals;
}

}  // namespace device_login
