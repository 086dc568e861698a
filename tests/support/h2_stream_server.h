// A scripted HTTP/2 server (h2c with prior knowledge) that answers stream by stream: for the
// tests of clients that run many streams on a connection. It reads the frames of each
// connection by hand (tests/support/h2_frames.h writes its own), never decodes a header block, and
// once a request stream has arrived whole (END_STREAM) asks the test's rule what to send.
//
//   h2script::StreamServer server({{h2frames::kMaxConcurrentStreams, 4}},
//       [](h2script::Connection& c) {
//         if (c.waiting.size() < 4) return h2script::Answer{};   // not yet
//         return h2script::Answer{h2script::replyAll(c, 200, "{}")};
//       });
//
// It sends its SETTINGS (with the given entries) first, acknowledges the client's, and gives
// back the connection's flow-control window for every DATA frame it receives. It counts per
// connection the most request streams that were open at once (begun by HEADERS, neither
// answered nor reset). Each connection has its own thread; the destructor stops them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/h2_frames.h"

namespace h2script {

// One connection as the rule sees it.
struct Connection {
  int number = 0;                      // 0 for the first connection accepted, 1 next, ...
  std::vector<std::uint32_t> waiting;  // request streams arrived whole and not answered yet
  std::size_t requests = 0;            // request streams arrived whole on this connection
};

struct Answer {
  std::string bytes;   // sent as they are
  bool close = false;  // then the connection closes
};

// Replies to every waiting stream with `status` and `body`; they are then answered.
inline std::string replyAll(Connection& c, int status, const std::string& body) {
  std::string out;
  for (std::uint32_t id : c.waiting) {
    out += h2frames::headers(
        id, {{":status", std::to_string(status)}, {"content-length", std::to_string(body.size())}},
        false);
    out += h2frames::data(id, body, true);
  }
  c.waiting.clear();
  return out;
}

class StreamServer {
 public:
  using Rule = std::function<Answer(Connection&)>;

  StreamServer(std::vector<std::pair<std::uint16_t, std::uint32_t>> settings, Rule rule)
      : settings_(std::move(settings)), rule_(std::move(rule)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("h2 stream server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { accept(); });
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;
  ~StreamServer() {
    std::uint64_t one = 1;
    static_cast<void>(::write(stop_, &one, sizeof one));
    thread_.join();
    for (std::thread& each : connections_) each.join();
    ::close(listener_);
    ::close(stop_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Per connection accepted, in order: the most request streams open at once.
  std::vector<std::size_t> mostOpen() const {
    std::lock_guard lock(mutex_);
    return mostOpen_;
  }

 private:
  void accept() {
    int number = 0;
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        mostOpen_.push_back(0);
      }
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
      ++number;
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  void noteOpen(int number, std::size_t open) {
    std::lock_guard lock(mutex_);
    std::size_t& most = mostOpen_[static_cast<std::size_t>(number)];
    most = std::max(most, open);
  }

  // What one connection has seen so far.
  struct Peer {
    Connection connection;
    std::set<std::uint32_t> open;   // begun, not answered
    std::set<std::uint32_t> whole;  // arrived whole
    std::string in;                 // received, not taken apart yet
    bool prefaceRead = false;
  };

  // Acts on one frame; returns whether the connection is to close.
  bool takeFrame(Peer& peer, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                 std::size_t length, std::string& out) {
    bool ended = false;
    if (type == h2frames::kSettings && (flags & h2frames::kAck) == 0) {
      out += h2frames::settingsAck();
    } else if (type == h2frames::kHeaders) {
      peer.open.insert(stream);
      noteOpen(peer.connection.number, peer.open.size());
      ended = (flags & h2frames::kEndStream) != 0;
    } else if (type == h2frames::kData) {
      if (length > 0) out += h2frames::windowUpdate(0, static_cast<std::uint32_t>(length));
      ended = (flags & h2frames::kEndStream) != 0;
    } else if (type == h2frames::kRstStream) {
      peer.open.erase(stream);
      std::erase(peer.connection.waiting, stream);
    }
    if (!ended) return false;
    std::vector<std::uint32_t>& waiting = peer.connection.waiting;
    waiting.push_back(stream);
    peer.whole.insert(stream);
    ++peer.connection.requests;
    Answer answer = rule_(peer.connection);
    out += answer.bytes;
    // Streams that arrived whole and wait no more were answered.
    std::erase_if(peer.open, [&](std::uint32_t id) {
      return peer.whole.contains(id) &&
             std::find(waiting.begin(), waiting.end(), id) == waiting.end();
    });
    return answer.close;
  }

  // Takes apart the whole frames received; returns whether the connection is to close.
  bool takeFrames(Peer& peer, std::string& out) {
    std::string& in = peer.in;
    if (!peer.prefaceRead) {
      if (in.size() < 24) return false;
      in.erase(0, 24);  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      peer.prefaceRead = true;
    }
    while (in.size() >= 9) {
      auto byte = [&in](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
      std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      if (in.size() < 9 + length) return false;
      std::uint8_t type = byte(3);
      std::uint8_t flags = byte(4);
      std::uint32_t stream = ((std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) |
                              (std::uint32_t{byte(7)} << 8) | byte(8)) &
                             0x7fffffffU;
      in.erase(0, 9 + length);
      if (takeFrame(peer, type, flags, stream, length, out)) return true;
    }
    return false;
  }

  void serve(int fd, int number) {
    Peer peer;
    peer.connection.number = number;
    bool alive = sendAll(fd, h2frames::settings(settings_));
    while (alive) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) break;
      char buffer[16384];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      peer.in.append(buffer, static_cast<std::size_t>(n));
      std::string out;
      bool close = takeFrames(peer, out);
      if (!out.empty() && !sendAll(fd, out)) break;
      alive = !close;
    }
    ::close(fd);
  }

  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings_;
  Rule rule_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
  mutable std::mutex mutex_;
  std::vector<std::size_t> mostOpen_;
};

}  // namespace h2script
