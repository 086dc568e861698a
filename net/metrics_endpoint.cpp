#include "net/metrics_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/listener.h"
#include "sys/errno_text.h"
#include "sys/file_io.h"

namespace net {
namespace {

constexpr std::size_t kLongestRequest = 8192;
constexpr int kRequestSeconds = 5;
// Scrapers waiting for their turn: one every few seconds is what the endpoint is for.
constexpr int kBacklog = 16;

std::string reply(std::string_view status, std::string_view contentType, std::string_view body,
                  bool withBody) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  if (withBody) out += body;
  return out;
}

// The request's head, up to its blank line; empty when it did not come in time or whole.
std::string readHead(int connection) {
  std::string head;
  char buffer[2048];
  while (head.size() < kLongestRequest) {
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    head.append(buffer, static_cast<std::size_t>(got));
    if (head.find("\r\n\r\n") != std::string::npos) return head;
  }
  return "";
}

// Sends all of `bytes`; a scraper that went away is no concern of the process (no SIGPIPE).
void sendAll(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::start(
    const std::string& host, int port, std::function<std::string()> exposition) {
  Result<FileDescriptor> listener = listenOn(host, port, kBacklog);
  if (!listener.ok()) return listener.error;
  return serveOn(std::move(listener.value), std::move(exposition));
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::serveOn(
    FileDescriptor listener, std::function<std::string()> exposition) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    return Error(ErrorKind::io, "cannot make a pipe: " + errnoText(errno));
  }
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint);
  endpoint->stopRead_ = FileDescriptor(pipe[0]);
  endpoint->stopWrite_ = FileDescriptor(pipe[1]);
  endpoint->listener_ = std::move(listener);
  endpoint->exposition_ = std::move(exposition);
  try {
    endpoint->thread_ = std::thread([e = endpoint.get()] { e->serve(); });
  } catch (const std::system_error& error) {
    return Error(ErrorKind::io, std::string("cannot start the metrics thread: ") + error.what());
  }
  return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
  if (thread_.joinable()) {
    static_cast<void>(file_io::writeAll(stopWrite_.get(), "x"));
    thread_.join();
  }
}

void MetricsEndpoint::serve() {
  for (;;) {
    pollfd waits[2] = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[0].revents != 0) return;
    FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    timeval limit{kRequestSeconds, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    answer(connection.get());
  }
}

void MetricsEndpoint::answer(int connection) {
  try {
    std::string head = readHead(connection);
    if (head.empty()) return;
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    std::size_t space = line.find(' ');
    std::string_view method = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    std::string_view path = rest.substr(0, rest.find(' '));
    // A scraper may ask with a query (?name[]=...); the whole exposition answers it.
    path = path.substr(0, path.find('?'));
    std::string out;
    if (path != "/metrics") {
      out = reply("404 Not Found", "text/plain; charset=utf-8",
                  "no such endpoint; metrics are at /metrics\n", true);
    } else if (method != "GET" && method != "HEAD") {
      out = reply("405 Method Not Allowed", "text/plain; charset=utf-8", "use GET\n", true);
    } else {
      out = reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", exposition_(),
                  method == "GET");
    }
    sendAll(connection, out);
  } catch (const std::bad_alloc&) {
    // The connection closes unanswered; the next scrape tries again.
  }
}

}  // namespace net
