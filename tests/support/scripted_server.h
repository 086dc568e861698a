// The one scripted HTTP server of the tests. It listens on a loopback address, records the raw
// bytes of every request it receives and answers each request with the next step of its script.
//
// Use:
//   // In-process tests (unit tests of the client library): a port of the server's choosing.
//   scripted::Server server({scripted::reply(scripted::httpReply(200, "OK", R"({"code":0})"))});
//   http::send(request for server.url("/v1/x"), ...);
//   EXPECT_EQ(server.requests()[0], "POST /v1/x HTTP/1.1\r\n...");
//
//   // End-to-end tests (tests/e2e/e2e_*_test.cpp) run the real binaries, which talk to the fixed
//   // 127.0.0.1:8080. Each such test program is linked with tests/e2e/e2e_main.cpp, which moves
//   // the program into a network namespace of its own before the first test: 8080 there
//   // belongs to that test alone, whatever listens on the machine's 8080, and CTest runs the
//   // e2e cases in parallel (each case is one process, see tests/e2e/CMakeLists.txt).
//   scripted::Server server({scripted::reply(...), scripted::silent()}, e2e::kClientPort);
//   e2e::RunResult run = e2e::runClient();        // tests/support/run_client.h
//   e2e::expectCleanEnd(run);                     // exit status 0, nothing on stderr, in time
//
// Steps (one per request, in the order requests arrive, on any connection; a request beyond
// the script gets its connection closed):
//   reply(bytes)           send the bytes, half-close, wait for the peer to close
//   (a reply step with keepOpen = true reads the next request on the same connection)
//   hold(bytes)            send the bytes (maybe none), then stay open and silent
//   silent()               hold("")
//   resetAfter(bytes)      send the bytes, then close with a reset
//   closeEarly()           close without a reply
//   closeUnread(delay)     act on the next connection before reading anything: wait, then close
//   held(bytes)            like reply, but only once the test calls release()
//   drip(bytes, n, every)  send the first n bytes at once, then one byte per `every`
//   after(delay, step)     wait before acting on the request
// Instead of a script, a rule may give the step for each request (Server(rule, port)): a
// server with behaviour of its own, e.g. one that checks requests like a real one.
// Each connection has its own thread. The destructor stops every thread and closes every
// descriptor. A server that cannot listen throws std::runtime_error (tests only).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sys/errno_text.h"

namespace scripted {

// How the server answers one request.
struct Step {
  enum class Kind {
    kReply,        // send `bytes`, then half-close (or keep the connection, see keepOpen)
    kHold,         // send `bytes`, then keep the connection open until the peer or server stops
    kReset,        // send `bytes`, then close with a reset instead of an orderly close
    kDrip,         // send the first `immediate` bytes at once, then one byte per `interval`
    kHeld,         // like kReply, but only once the test calls release()
    kCloseEarly,   // close the connection without sending anything
    kCloseUnread,  // on the next connection, before any request: wait `delay`, then close
  };
  Kind kind = Kind::kReply;
  std::string bytes;
  std::size_t immediate = 0;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds delay{0};  // wait this long before acting
  bool keepOpen = false;               // after a kReply, read the next request on the connection
};

inline Step reply(std::string bytes) {
  return Step{Step::Kind::kReply, std::move(bytes)};
}
inline Step hold(std::string bytes = "") {
  return Step{Step::Kind::kHold, std::move(bytes)};
}
inline Step silent() {
  return hold();
}
inline Step resetAfter(std::string bytes) {
  return Step{Step::Kind::kReset, std::move(bytes)};
}
inline Step closeEarly() {
  return Step{Step::Kind::kCloseEarly, {}};
}
inline Step closeUnread(std::chrono::milliseconds delay) {
  Step step{Step::Kind::kCloseUnread, {}};
  step.delay = delay;
  return step;
}
inline Step held(std::string bytes) {
  return Step{Step::Kind::kHeld, std::move(bytes)};
}
inline Step drip(std::string bytes, std::size_t immediate, std::chrono::milliseconds interval) {
  return Step{Step::Kind::kDrip, std::move(bytes), immediate, interval};
}
inline Step after(std::chrono::milliseconds delay, Step step) {
  step.delay = delay;
  return step;
}

// A whole reply with a JSON Content-Length body and "Connection: close"; extra header lines
// come before Content-Length, each ending in CRLF.
inline std::string httpReply(int status, std::string_view reason, std::string_view body,
                             std::string_view extraHeaders = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += extraHeaders;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// One received request taken apart: request line, header fields in arrival order, body.
struct ParsedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of every field named `name` (case-insensitive), in arrival order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        found.push_back(v);
      }
    }
    return found;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(headers.size());
    for (const auto& header : headers) out.push_back(header.first);
    return out;
  }
};

// Splits a raw request recorded by the server. Header values lose the blanks around them.
inline ParsedRequest parseRequest(std::string_view raw) {
  ParsedRequest out;
  std::size_t headEnd = raw.find("\r\n\r\n");
  std::string_view head = raw.substr(0, headEnd);
  out.body = headEnd == std::string_view::npos ? "" : std::string(raw.substr(headEnd + 4));
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t firstBlank = requestLine.find(' ');
  std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  out.method = requestLine.substr(0, firstBlank);
  out.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  out.version = requestLine.substr(secondBlank + 1);
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

enum class Family { kIpv4, kIpv6 };

class Server {
 public:
  // A rule instead of a script: the step for each request, given the request taken apart.
  // It runs on the request's connection thread, for several connections at once: it must be
  // safe to call from several threads.
  using Rule = std::function<Step(const ParsedRequest& request)>;

  // Listens on 127.0.0.1 (or ::1) at `port`, 0 for a free port of the server's choosing, and
  // answers requests with `steps` in order. Throws when the address cannot be bound.
  explicit Server(std::vector<Step> steps, std::uint16_t port = 0, Family family = Family::kIpv4)
      : Server(std::move(steps), Rule(), port, family) {}

  // Listens like the scripted server and answers every request with the step `rule` gives.
  Server(Rule rule, std::uint16_t port, Family family = Family::kIpv4)
      : Server(std::vector<Step>(), std::move(rule), port, family) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    signal(stop_);
    thread_.join();
    closeAll();
  }

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string hostPort() const {
    return (family_ == Family::kIpv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }
  // "http://" + hostPort() + path.
  std::string url(std::string_view path) const {
    return "http://" + hostPort() + std::string(path);
  }

  // Lets every held reply (held()) go out.
  void release() { signal(release_); }

  // The raw bytes of every complete request received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits up to `bound` until `count` requests have arrived; returns whether they did.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
  }

  // How many connections were accepted so far.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  Server(std::vector<Step> steps, Rule rule, std::uint16_t port, Family family)
      : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())),
        rule_(std::move(rule)),
        family_(family) {
    bool six = family == Family::kIpv6;
    listener_ = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    release_ = ::eventfd(0, EFD_CLOEXEC);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (six) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(port);
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in4->sin_port = htons(port);
      length = sizeof *in4;
    }
    if (listener_ < 0 || stop_ < 0 || release_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::string why = errnoMessage(errno);
      closeAll();
      throw std::runtime_error("scripted server cannot listen on port " + std::to_string(port) +
                               ": " + why);
    }
    port_ = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  enum class Wait { kReady, kTimeout, kStop, kPeerGone };

  // The event descriptors stay readable once written: stop and release are one-way.
  static void signal(int eventFd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(eventFd, &one, sizeof one);
  }

  void closeAll() {
    for (int* fd : {&listener_, &stop_, &release_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Waits until `fd` is ready for `events`, the server is told to stop, or `timeoutMs` passes
  // (-1: never).
  Wait waitFor(int fd, short events, int timeoutMs) const {
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, events, 0}};
      int ready = ::poll(fds, 2, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Wait::kStop;
      }
      if (fds[0].revents != 0) return Wait::kStop;
      if (ready == 0) return Wait::kTimeout;
      if ((fds[1].revents & events) != 0) return Wait::kReady;
      return Wait::kPeerGone;  // error or hang-up without the awaited readiness
    }
  }

  // Waits `delay`; false when the server stops first.
  bool pause(std::chrono::milliseconds delay) const {
    if (delay.count() <= 0) return true;
    pollfd stop{stop_, POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(delay.count())) == 0;
  }

  void serve() {
    std::vector<std::thread> workers;
    for (;;) {
      Wait waited = waitFor(listener_, POLLIN, -1);
      if (waited == Wait::kStop) break;
      if (waited != Wait::kReady) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::optional<Step> unread;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
        if (!steps_.empty() && steps_.front().kind == Step::Kind::kCloseUnread) {
          unread = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      workers.emplace_back([this, connection, unread = std::move(unread)] {
        if (unread) {
          pause(unread->delay);
        } else {
          serveConnection(connection);
        }
        ::close(connection);
      });
    }
    for (std::thread& worker : workers) worker.join();
  }

  static std::size_t contentLength(std::string_view head) {
    std::vector<std::string> lengths = parseRequest(head).values("Content-Length");
    return lengths.empty() ? 0 : std::stoul(lengths.front());
  }

  // Reads until `buffer` starts with one whole request (head plus Content-Length body);
  // returns its length, or 0 when the peer closed or the server stops first.
  std::size_t readRequest(int connection, std::string& buffer) const {
    for (;;) {
      std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::size_t total =
            headEnd + 4 + contentLength(std::string_view(buffer).substr(0, headEnd));
        if (buffer.size() >= total) return total;
      }
      if (waitFor(connection, POLLIN, -1) != Wait::kReady) return 0;
      char chunk[65536];
      ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Sends all of `bytes`; false when the peer is gone or the server stops.
  bool sendAll(int connection, std::string_view bytes) const {
    while (!bytes.empty()) {
      if (waitFor(connection, POLLOUT, -1) != Wait::kReady) return false;
      ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // True while the peer keeps the connection open; input that arrives is discarded.
  static bool peerStillThere(int connection) {
    char chunk[4096];
    ssize_t got = ::recv(connection, chunk, sizeof chunk, MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
  }

  // Waits until the peer closes the connection or the server stops.
  void waitForPeerClose(int connection) const {
    while (waitFor(connection, POLLIN, -1) == Wait::kReady && peerStillThere(connection)) {
    }
  }

  // Waits for release(); false when the server stops first.
  bool waitForRelease() const { return waitFor(release_, POLLIN, -1) == Wait::kReady; }

  // Sends the step's bytes in drips; false when the peer went away or the server stops.
  bool drip(int connection, const Step& step) const {
    std::string_view rest = step.bytes;
    std::size_t first = std::min(step.immediate, rest.size());
    if (!sendAll(connection, rest.substr(0, first))) return false;
    rest.remove_prefix(first);
    while (!rest.empty()) {
      Wait waited = waitFor(connection, POLLIN, static_cast<int>(step.interval.count()));
      if (waited == Wait::kStop || waited == Wait::kPeerGone) return false;
      if (waited == Wait::kReady) {
        if (!peerStillThere(connection)) return false;
        continue;
      }
      if (!sendAll(connection, rest.substr(0, 1))) return false;
      rest.remove_prefix(1);
    }
    return true;
  }

  // Takes the next step of the script for a request that arrived; none beyond the script.
  std::optional<Step> nextStep(std::string request) {
    std::optional<Step> step;
    if (rule_) step = rule_(parseRequest(request));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (!rule_ && !steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    arrived_.notify_all();
    return step;
  }

  enum class After { kNextRequest, kFinish, kDrop };

  // Carries out one step on the connection; says what happens to the connection then.
  After act(int connection, const Step& step) const {
    if (!pause(step.delay)) return After::kDrop;
    switch (step.kind) {
      case Step::Kind::kReply:
        if (!sendAll(connection, step.bytes)) return After::kDrop;
        return step.keepOpen ? After::kNextRequest : After::kFinish;
      case Step::Kind::kHeld:
        return waitForRelease() && sendAll(connection, step.bytes) ? After::kFinish : After::kDrop;
      case Step::Kind::kDrip:
        return drip(connection, step) ? After::kFinish : After::kDrop;
      case Step::Kind::kHold:
        if (sendAll(connection, step.bytes)) waitForPeerClose(connection);
        return After::kDrop;
      case Step::Kind::kReset:
        if (sendAll(connection, step.bytes)) {
          linger abort{1, 0};
          ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        return After::kDrop;
      case Step::Kind::kCloseEarly:
      case Step::Kind::kCloseUnread:
        return After::kDrop;
    }
    return After::kDrop;
  }

  // Answers requests on one connection until a step ends it.
  void serveConnection(int connection) {
    std::string buffer;
    for (;;) {
      std::size_t length = readRequest(connection, buffer);
      if (length == 0) return;
      std::optional<Step> step = nextStep(buffer.substr(0, length));
      buffer.erase(0, length);
      if (!step) return;
      After after = act(connection, *step);
      if (after == After::kNextRequest) continue;
      if (after == After::kFinish) {
        // Half-close so that a close-delimited body ends, then let the peer close first.
        ::shutdown(connection, SHUT_WR);
        waitForPeerClose(connection);
      }
      return;
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  int release_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Step> steps_;
  Rule rule_;
  Family family_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
};

}  // namespace scripted
