#include "net/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "net/resolve.h"
#include "sys/errno_text.h"

namespace transport {
namespace {

// "127.0.0.1:8080" or "[::1]:8080".
std::string addressText(const addrinfo& address) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  bool six = address.ai_family == AF_INET6;
  std::string text;
  if (six) text += '[';
  text += host;
  if (six) text += ']';
  text += ':';
  text += port;
  return text;
}

Error timedOut() {
  return Error(ErrorKind::timeout, std::string());
}

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(FileDescriptor socket) : socket_(std::move(socket)) {}

  Error writeAll(std::string_view bytes, const Deadline& deadline) override {
    int fd = socket_.get();
    while (!bytes.empty()) {
      if (deadline.passed()) return timedOut();
      ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Error(ErrorKind::connect, errnoText(errno));
      int pollError = 0;
      if (!waitFor(fd, POLLOUT, deadline, pollError)) return timedOut();
      if (pollError != 0) return Error(ErrorKind::connect, errnoText(pollError));
    }
    return Error();
  }

  Result<std::size_t> readSome(char* buffer, std::size_t size, const Deadline& deadline) override {
    int fd = socket_.get();
    while (true) {
      if (deadline.passed()) return timedOut();
      ssize_t got = ::recv(fd, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Error(ErrorKind::connect, errnoText(errno));
      int pollError = 0;
      if (!waitFor(fd, POLLIN, deadline, pollError)) return timedOut();
      if (pollError != 0) return Error(ErrorKind::connect, errnoText(pollError));
    }
  }

 private:
  FileDescriptor socket_;
};

}  // namespace

bool waitFor(int fd, short events, const Deadline& deadline, int& error) {
  while (true) {
    if (deadline.passed()) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, deadline.pollTimeout());
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      error = errno;
      return true;
    }
  }
}

Result<FileDescriptor> connectTcp(const std::string& host, std::uint16_t port,
                                  const Deadline& deadline, std::chrono::nanoseconds* lookupTime) {
  auto lookupStart = std::chrono::steady_clock::now();
  Result<resolve::AddrInfoList> addresses = resolve::resolveHost(host, port, deadline);
  if (lookupTime != nullptr) *lookupTime += std::chrono::steady_clock::now() - lookupStart;
  if (!addresses.ok()) return addresses.error;
  Error first;
  for (const addrinfo* address = addresses.value.get(); address != nullptr;
       address = address->ai_next) {
    auto failure = [&](int error) {
      if (!first)
        first =
            Error(ErrorKind::connect, "connect " + addressText(*address) + ": " + errnoText(error));
    };
    FileDescriptor socket(::socket(address->ai_family,
                                   address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   address->ai_protocol));
    if (socket.get() < 0) {
      failure(errno);
      continue;
    }
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return socket;
    if (errno != EINPROGRESS) {
      failure(errno);
      continue;
    }
    int pollError = 0;
    if (!waitFor(socket.get(), POLLOUT, deadline, pollError)) {
      return Error(ErrorKind::timeout, deadline.exceeded("connecting to " + addressText(*address)));
    }
    int error = pollError;
    socklen_t length = sizeof error;
    if (error == 0 && ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error == 0) return socket;
    failure(error);
  }
  return first ? first : Error(ErrorKind::resolve, "lookup " + host + ": no such host");
}

std::unique_ptr<Connection> plainConnection(FileDescriptor socket) {
  return std::make_unique<PlainConnection>(std::move(socket));
}

}  // namespace transport
