#include "tools/device_login/load/engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

#include "base/ascii.h"
#include "net/deadline.h"
#include "net/event_loop.h"
#include "net/http_reply.h"
#include "net/proxy_tunnel.h"
#include "scripts/envelope_cipher.h"
#include "sys/errno_text.h"
#include "sys/file_descriptor.h"
#include "tools/device_login/load/h2_connection.h"
#include "tools/device_login/load/request_writer.h"
#include "tools/device_login/load_tunnel.h"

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
// How long a connection that could not get a socket (no descriptor or socket memory left)
// waits before its next request: the failure is counted, and the loop never spins on it.
constexpr Nanos kRestWithoutSocket = 100'000'000;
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

struct Connection {
  enum class State { closed, connecting, tunnelling, handshaking, sending, awaiting, idle };
  FileDescriptor socket;
  std::optional<LoadTunnel> tunnel;  // the CONNECT exchange with the proxy, while tunnelling
  std::optional<tls::Session> tls;   // over the socket, for https
  State state = State::closed;
  std::uint32_t generation = 0;  // tells a socket's events from its predecessor's
  bool watchingOutput = false;
  std::string out;  // the request
  std::size_t sent = 0;
  std::optional<http::ReplyParser> parser;
  Nanos due = 0;             // latency counts from here
  Nanos deadline = 0;        // the request fails here
  std::uint64_t served = 0;  // replies completed on this socket
  bool gotBytes = false;     // of the current reply
  bool retried = false;      // the current request was sent again on a new connection
  Nanos restUntil = 0;       // after its socket could not be made: no request before this

  bool busy() const { return state != State::closed && state != State::idle; }
};

class Worker {
 public:
  Worker(Shared& shared, int id, int connections)
      : shared_(shared),
        settings_(shared.settings),
        writer_(settings_.target.url, settings_.request.secret, settings_.request.userAgent,
                settings_.request.fields, routeOf(settings_)),
        schedule_(shared.schedule),
        connections_(settings_.shape.http2 ? 0 : static_cast<std::size_t>(connections)),
        buffer_(new char[kReadBytes]) {
    nextSequence_ = static_cast<std::uint64_t>(id);
    Deadline limit(settings_.request.timeout);
    awaitingText_ = limit.exceeded("awaiting the reply");
    sendingText_ = limit.exceeded("sending the request");
    handshakeText_ = limit.exceeded("connecting to " + settings_.target.url.hostPort);
    queuedText_ = limit.exceeded("waiting for a free connection");
    if (settings_.target.proxy) {
      const std::string& proxy = settings_.target.proxy->hostPort;
      connectingText_ = limit.exceeded("connecting to the proxy " + proxy);
      tunnelText_ = limit.exceeded("awaiting the proxy's reply to CONNECT");
      connectFailure_ = "proxy: connect " + proxy + ": ";
      tunnelAuthority_ = proxy::tunnelAuthority(settings_.target.url);
      tunnelRequest_ =
          proxy::connectRequest(tunnelAuthority_, settings_.target.proxy->authorization);
    } else {
      connectingText_ = handshakeText_;
      connectFailure_ = "connect " + settings_.target.url.hostPort + ": ";
    }
    if (settings_.shape.http2) {
      h2Context_.loop = &loop_;
      h2Context_.target = &settings_.target;
      h2Context_.request = &settings_.request;
      h2Context_.streams = settings_.shape.streams;
      h2Context_.writer = &writer_;
      h2Context_.nextNumber = [this] { return shared_.sealed.fetch_add(1) + 1; };
      h2Context_.ended = [this](const RequestEnd& end) { ended(end); };
      h2Context_.buffer = buffer_.get();
      h2Context_.bufferBytes = kReadBytes;
      h2Context_.connectFailure = connectFailure_;
      h2Context_.awaitingText = awaitingText_;
      h2Context_.connectingText = connectingText_;
      h2Context_.tunnelText = tunnelText_;
      h2Context_.tunnelRequest = tunnelRequest_;
      h2Context_.tunnelAuthority = tunnelAuthority_;
      queuedText_ = limit.exceeded("waiting for a free stream");
      h2Context_.queuedText = queuedText_;
      for (int i = 0; i < connections; ++i) {
        h2_.push_back(
            std::make_unique<H2LoadConnection>(h2Context_, static_cast<std::uint32_t>(i)));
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
    for (std::size_t i = 0; i < connections_.size(); ++i) idle_.push_back(i);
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
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if (!connections_[i].busy()) continue;
      shared_.abandonedInFlight.fetch_add(1, std::memory_order_relaxed);
      connections_[i].parser.reset();
      close(i);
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
    for (std::size_t index : resting_) at = std::min(at, connections_[index].restUntil);
    return at;
  }

  // Connections whose rest is over take requests again.
  void endRests(Nanos now) {
    std::erase_if(resting_, [this, now](std::size_t index) {
      Connection& c = connections_[index];
      if (c.restUntil > now) return false;
      c.restUntil = 0;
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
      if (settings_.shape.http2) {
        H2LoadConnection& connection = *h2_[key & 0xffffffff];
        if (connection.generation() == static_cast<std::uint32_t>(key >> 32))
          connection.onEvents(event.events);
        continue;
      }
      Connection& connection = connections_[key & 0xffffffff];
      if (connection.generation != static_cast<std::uint32_t>(key >> 32)) continue;
      onEvents(key & 0xffffffff, event.events);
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
    Connection& c = connections_[index];
    c.due = due;
    c.deadline = due + std::chrono::nanoseconds(settings_.request.timeout).count();
    c.retried = false;
    ++busy_;
    if (!prepare(index)) return;
    if (c.state == Connection::State::closed) {
      connect(index);
    } else {
      c.state = Connection::State::sending;
      write(index);
    }
  }

  // Seals a fresh request into the connection's output. False when that failed (the
  // request has then ended).
  bool prepare(std::size_t index) {
    Connection& c = connections_[index];
    Result<std::string> request = writer_.next(shared_.sealed.fetch_add(1) + 1);
    if (!request.ok()) {
      fail(index, Outcome::other, request.error.message());
      return false;
    }
    c.out = std::move(request.value);
    c.sent = 0;
    c.gotBytes = false;
    http::ReplyParser::Settings reading;
    reading.maxBodyBytes = settings_.request.maxBody;
    c.parser.emplace(reading);
    return true;
  }

  void connect(std::size_t index) {
    Connection& c = connections_[index];
    const sockaddr_storage& address = settings_.target.addresses.front();
    c.socket =
        FileDescriptor(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    c.served = 0;
    ++c.generation;
    if (c.socket.get() < 0) {
      int error = errno;
      c.restUntil = monotonicNanos() + kRestWithoutSocket;
      fail(index, Outcome::other, "socket: " + errnoText(error));
      return;
    }
    int one = 1;
    ::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int result = ::connect(c.socket.get(), reinterpret_cast<const sockaddr*>(&address), length);
    if (result != 0 && errno != EINPROGRESS) {
      fail(index, Outcome::connect, connectFailure_ + errnoText(errno));
      return;
    }
    c.state = Connection::State::connecting;
    c.watchingOutput = result != 0;
    if (Error error = loop_.watch(c.socket.get(), EPOLLIN | (c.watchingOutput ? EPOLLOUT : 0u),
                                  keyOf(index))) {
      fail(index, Outcome::other, error.message());
      return;
    }
    if (result == 0) connected(index);
  }

  // The TCP connection is up: the request next over http; over https the TLS handshake, or
  // through a proxy first the tunnel.
  void connected(std::size_t index) {
    Connection& c = connections_[index];
    if (!settings_.target.url.https) {
      c.state = Connection::State::sending;
      write(index);
    } else if (settings_.target.proxy) {
      c.state = Connection::State::tunnelling;
      c.tunnel.emplace(tunnelRequest_, settings_.target.proxy->hostPort, tunnelAuthority_);
      tunnel(index);
    } else {
      secure(index);
    }
  }

  // Sends the CONNECT request and reads the proxy's reply, as far as the socket allows; once
  // the reply is 2xx, TLS to the server goes through the tunnel.
  void tunnel(std::size_t index) {
    Connection& c = connections_[index];
    switch (c.tunnel->advance(c.socket.get(), buffer_.get(), kReadBytes)) {
      case LoadTunnel::Status::wantWrite:
        watchOutput(index, true);
        return;
      case LoadTunnel::Status::wantRead:
        watchOutput(index, false);
        return;
      case LoadTunnel::Status::established:
        c.tunnel.reset();
        secure(index);
        return;
      case LoadTunnel::Status::failed:
        fail(index, Outcome::connect, c.tunnel->failure());
        return;
    }
  }

  // Starts TLS to the server over the connection (a tunnel through a proxy, or the server's
  // own socket), its certificate checked against the URL's host.
  void secure(std::size_t index) {
    Connection& c = connections_[index];
    Result<tls::Session> session =
        tls::Session::create(settings_.target.tls, c.socket.get(), settings_.target.url.host);
    if (!session.ok()) {
      fail(index, outcomeOfError(session.error.kind()), session.error.message());
      return;
    }
    c.tls.emplace(std::move(session.value));
    c.state = Connection::State::handshaking;
    handshake(index);
  }

  void handshake(std::size_t index) {
    Connection& c = connections_[index];
    switch (c.tls->handshake()) {
      case tls::Status::done:
        c.state = Connection::State::sending;
        write(index);
        return;
      case tls::Status::wantWrite:
        watchOutput(index, true);
        return;
      case tls::Status::wantRead:
        watchOutput(index, false);
        return;
      default:
        fail(index, outcomeOfError(c.tls->error().kind()), c.tls->error().message());
        return;
    }
  }

  std::uint64_t keyOf(std::size_t index) const {
    return (static_cast<std::uint64_t>(connections_[index].generation) << 32) | index;
  }

  void watchOutput(std::size_t index, bool on) {
    Connection& c = connections_[index];
    if (c.watchingOutput == on) return;
    c.watchingOutput = on;
    if (Error error = loop_.change(c.socket.get(), EPOLLIN | (on ? EPOLLOUT : 0u), keyOf(index)))
      fail(index, Outcome::other, error.message());
  }

  void write(std::size_t index) {
    Connection& c = connections_[index];
    if (c.tls) {
      writeTls(index);
      return;
    }
    while (c.sent < c.out.size()) {
      ssize_t n =
          ::send(c.socket.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        watchOutput(index, true);
        return;
      }
      int error = errno;
      if (mayRetry(c)) {
        retry(index);
      } else {
        fail(index, Outcome::protocol, "writing the request: " + errnoText(error));
      }
      return;
    }
    c.state = Connection::State::awaiting;
    watchOutput(index, false);
  }

  void writeTls(std::size_t index) {
    Connection& c = connections_[index];
    while (c.sent < c.out.size()) {
      std::size_t sent = 0;
      tls::Status status = c.tls->write(c.out.data() + c.sent, c.out.size() - c.sent, sent);
      if (status == tls::Status::done) {
        c.sent += sent;
        continue;
      }
      if (status == tls::Status::wantWrite || status == tls::Status::wantRead) {
        watchOutput(index, status == tls::Status::wantWrite);
        return;
      }
      if (mayRetry(c)) {
        retry(index);
      } else {
        fail(index, outcomeOfError(c.tls->error().kind()),
             "writing the request: " + c.tls->error().message());
      }
      return;
    }
    c.state = Connection::State::awaiting;
    watchOutput(index, false);
  }

  // A request that met a closed connection which had served others before, without any
  // reply byte: the server closed it while idle. It goes out once more on a new one.
  static bool mayRetry(const Connection& c) { return c.served > 0 && !c.gotBytes && !c.retried; }

  void retry(std::size_t index) {
    Connection& c = connections_[index];
    close(index);
    c.retried = true;
    // A fresh seal: the server may have seen the first one.
    if (!prepare(index)) return;
    connect(index);
  }

  void onEvents(std::size_t index, std::uint32_t events) {
    Connection& c = connections_[index];
    if (c.state == Connection::State::connecting) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        fail(index, Outcome::connect, connectFailure_ + errnoText(error));
        return;
      }
      connected(index);
      return;
    }
    if (c.state == Connection::State::tunnelling) {
      tunnel(index);
      return;
    }
    if (c.state == Connection::State::handshaking) {
      handshake(index);
      return;
    }
    if (c.state == Connection::State::sending &&
        (events & (EPOLLOUT | (c.tls ? EPOLLIN : 0u))) != 0) {
      write(index);
      return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) read(index);
  }

  void read(std::size_t index) {
    Connection& c = connections_[index];
    if (c.state == Connection::State::closed) return;
    if (c.tls) {
      readTls(index);
      return;
    }
    ssize_t n = ::recv(c.socket.get(), buffer_.get(), kReadBytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (c.state == Connection::State::idle) {
      // The server closed an idle connection (or sent what nobody asked for).
      close(index);
      return;
    }
    if (n > 0) {
      c.gotBytes = true;
      c.parser->feed(std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      if (mayRetry(c)) {
        retry(index);
        return;
      }
      c.parser->finish();
    } else {
      int error = errno;
      if (mayRetry(c)) {
        retry(index);
      } else {
        fail(index, Outcome::protocol, "reading the reply: " + errnoText(error));
      }
      return;
    }
    if (c.parser->complete()) {
      complete(index, n == 0);
    } else if (c.parser->error()) {
      failReply(index);
    }
  }

  // Decrypted bytes, read until the session waits for the socket (it may hold bytes back).
  void readTls(std::size_t index) {
    Connection& c = connections_[index];
    while (true) {
      std::size_t got = 0;
      tls::Status status = c.tls->read(buffer_.get(), kReadBytes, got);
      if (status == tls::Status::wantRead || status == tls::Status::wantWrite) return;
      if (c.state == Connection::State::idle) {
        close(index);
        return;
      }
      if (status == tls::Status::done) {
        c.gotBytes = true;
        c.parser->feed(std::string_view(buffer_.get(), got));
      } else if (status == tls::Status::closed) {
        if (mayRetry(c)) {
          retry(index);
          return;
        }
        c.parser->finish();
      } else {
        if (mayRetry(c)) {
          retry(index);
        } else {
          fail(index, outcomeOfError(c.tls->error().kind()),
               "reading the reply: " + c.tls->error().message());
        }
        return;
      }
      if (c.parser->complete()) {
        complete(index, status == tls::Status::closed);
        return;
      }
      if (c.parser->error()) {
        failReply(index);
        return;
      }
      if (status == tls::Status::closed) return;
    }
  }

  void complete(std::size_t index, bool closed) {
    Connection& c = connections_[index];
    http::ReplyParser& parser = *c.parser;
    std::int64_t code = 0;
    std::string refusal;
    Outcome outcome = classifyReply(parser.status(), parser.body(), writer_.key(), code, &refusal);
    if (outcome == Outcome::refused && interval_.firstRefusal.empty()) {
      interval_.firstRefusal = std::move(refusal);
    }
    const std::string* connectionField = parser.findField("Connection");
    bool keep = !closed && (connectionField == nullptr ||
                            !ascii::equalsIgnoringCase(*connectionField, "close"));
    record(outcome, c.due, code, parser.status(), {});
    c.parser.reset();
    ++c.served;
    --busy_;
    if (keep) {
      c.state = Connection::State::idle;
    } else {
      close(index);
    }
    idle_.push_back(index);
  }

  // The reply could not be read: a body over the limit, or broken HTTP. Either way the
  // connection closes (the rest of an oversized body is never read).
  void failReply(std::size_t index) {
    const http::ReplyParser& parser = *connections_[index].parser;
    std::string message = parser.error().message();
    fail(index, parser.bodyTooLarge() ? Outcome::tooLarge : Outcome::protocol, message);
  }

  void fail(std::size_t index, Outcome outcome, std::string_view message) {
    Connection& c = connections_[index];
    record(outcome, c.due, 0, 0, message);
    c.parser.reset();
    --busy_;
    close(index);
    if (c.restUntil != 0) {
      resting_.push_back(index);
    } else {
      idle_.push_back(index);
    }
  }

  void close(std::size_t index) {
    Connection& c = connections_[index];
    c.tls.reset();  // before its socket
    c.tunnel.reset();
    c.socket = FileDescriptor();
    c.state = Connection::State::closed;
    c.watchingOutput = false;
    c.served = 0;
    ++c.generation;
  }

  void expire(Nanos now) {
    Nanos timeout = std::chrono::nanoseconds(settings_.request.timeout).count();
    while (!queued_.empty() && queued_.front() + timeout <= now) {
      record(Outcome::deadline, queued_.front(), 0, 0, queuedText_);
      queued_.pop_front();
    }
    for (const auto& connection : h2_) connection->expire(now);
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      if (!c.busy() || c.deadline > now) continue;
      fail(i, Outcome::deadline, deadlineText(c.state));
    }
  }

  // What a request that ran out of time was doing.
  const std::string& deadlineText(Connection::State state) const {
    switch (state) {
      case Connection::State::connecting:
        return connectingText_;
      case Connection::State::tunnelling:
        return tunnelText_;
      case Connection::State::handshaking:
        return handshakeText_;
      case Connection::State::sending:
        return sendingText_;
      default:
        return awaitingText_;
    }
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
  std::vector<Connection> connections_;  // HTTP/1.1
  H2LoadConnection::Context h2Context_;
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
  std::string awaitingText_, sendingText_, connectingText_, tunnelText_, handshakeText_,
      queuedText_;
  std::string connectFailure_;   // "connect 127.0.0.1:8080: ", "proxy: connect 10.0.0.1:3128: "
  std::string tunnelAuthority_;  // through a proxy to https: "example.com:443"
  std::string tunnelRequest_;    // and the CONNECT request for it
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
