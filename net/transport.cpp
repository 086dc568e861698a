#include "net/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "net/proxy_tunnel.h"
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

// Writes all of `bytes` to the socket `fd`. SIGPIPE is never raised: a closed peer gives
// EPIPE instead.
Error sendAll(int fd, std::string_view bytes, const Deadline& deadline) {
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

// Waits for bytes on the socket `fd` and reads at most `size` of them; 0 at its end.
Result<std::size_t> receiveSome(int fd, char* buffer, std::size_t size, const Deadline& deadline) {
  while (true) {
    if (deadline.passed()) return timedOut();
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(ErrorKind::connect, errnoText(errno));
    int pollError = 0;
    if (!waitFor(fd, POLLIN, deadline, pollError)) return timedOut();
    if (pollError != 0) return Error(ErrorKind::connect, errnoText(pollError));
  }
}

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(FileDescriptor socket) : socket_(std::move(socket)) {}

  Error writeAll(std::string_view bytes, const Deadline& deadline) override {
    return sendAll(socket_.get(), bytes, deadline);
  }

  Result<std::size_t> readSome(char* buffer, std::size_t size, const Deadline& deadline) override {
    return receiveSome(socket_.get(), buffer, size, deadline);
  }

 private:
  FileDescriptor socket_;
};

// Waits for the readiness a TLS step asked for. Returns the error to give up with, if any.
Error awaitReadiness(int fd, tls::Status status, const Deadline& deadline) {
  int pollError = 0;
  if (!waitFor(fd, status == tls::Status::wantWrite ? POLLOUT : POLLIN, deadline, pollError))
    return timedOut();
  if (pollError != 0) return Error(ErrorKind::connect, errnoText(pollError));
  return Error();
}

class TlsConnection final : public Connection {
 public:
  TlsConnection(FileDescriptor socket, tls::Session session)
      : socket_(std::move(socket)), session_(std::move(session)) {}

  Error writeAll(std::string_view bytes, const Deadline& deadline) override {
    while (!bytes.empty()) {
      if (deadline.passed()) return timedOut();
      std::size_t sent = 0;
      tls::Status status = session_.write(bytes.data(), bytes.size(), sent);
      if (status == tls::Status::done) {
        bytes.remove_prefix(sent);
      } else if (status == tls::Status::wantRead || status == tls::Status::wantWrite) {
        if (Error error = awaitReadiness(socket_.get(), status, deadline)) return error;
      } else {
        return session_.error();
      }
    }
    return Error();
  }

  Result<std::size_t> readSome(char* buffer, std::size_t size, const Deadline& deadline) override {
    while (true) {
      if (deadline.passed()) return timedOut();
      std::size_t got = 0;
      tls::Status status = session_.read(buffer, size, got);
      if (status == tls::Status::done) return got;
      if (status == tls::Status::closed) return std::size_t{0};
      if (status == tls::Status::failed) return session_.error();
      if (Error error = awaitReadiness(socket_.get(), status, deadline)) return error;
    }
  }

  const tls::Session* tlsSession() const override { return &session_; }

 private:
  FileDescriptor socket_;  // declared first: outlives the session that uses it
  tls::Session session_;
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

Result<std::unique_ptr<Connection>> tlsConnection(FileDescriptor socket,
                                                  const tls::Context& context,
                                                  std::string_view host, const Deadline& deadline) {
  // TLS writes its handshake and records in several small pieces; Nagle's algorithm would
  // hold each back until the previous one is acknowledged (up to 40 ms each, with delayed
  // acknowledgements).
  int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Result<tls::Session> session = tls::Session::create(context, socket.get(), host);
  if (!session.ok()) return session.error;
  while (true) {
    if (deadline.passed()) break;
    tls::Status status = session.value.handshake();
    if (status == tls::Status::done) {
      return std::unique_ptr<Connection>(
          std::make_unique<TlsConnection>(std::move(socket), std::move(session.value)));
    }
    if (status != tls::Status::wantRead && status != tls::Status::wantWrite)
      return session.value.error();
    if (Error error = awaitReadiness(socket.get(), status, deadline)) {
      if (error.kind() != ErrorKind::timeout) return error;
      break;
    }
  }
  return Error(ErrorKind::timeout, deadline.exceeded("negotiating TLS with " + std::string(host)));
}

Error Connector::tunnel(int fd, const proxy::Proxy& through, const url::HttpUrl& target,
                        const Deadline& deadline) {
  std::string authority = proxy::tunnelAuthority(target);
  auto failure = [&through](const Error& error, std::string_view stage) {
    if (error.kind() == ErrorKind::timeout) return Error(ErrorKind::timeout, std::string(stage));
    return error.prefixed("proxy " + through.hostPort + ": ");
  };
  if (Error error = sendAll(fd, proxy::connectRequest(authority, through.authorization), deadline))
    return failure(error, deadline.exceeded("sending CONNECT to the proxy"));
  proxy::TunnelReply reply;
  char buffer[4096];
  while (reply.state() == proxy::TunnelReply::State::more) {
    // A proxy sends nothing after its reply head until the client speaks (TLS starts with
    // the client), so reading in pieces takes nothing that belongs to the tunnel.
    Result<std::size_t> got = receiveSome(fd, buffer, sizeof buffer, deadline);
    if (!got.ok())
      return failure(got.error, deadline.exceeded("awaiting the proxy's reply to CONNECT"));
    if (got.value == 0) {
      reply.finish();
    } else {
      reply.feed(std::string_view(buffer, got.value));
    }
  }
  if (reply.state() == proxy::TunnelReply::State::established) return Error();
  return proxy::tunnelFailure(reply, through.hostPort, authority);
}

Result<std::unique_ptr<Connection>> Connector::secure(FileDescriptor socket,
                                                      const url::HttpUrl& target,
                                                      const Deadline& deadline) {
  if (!context_) {
    Result<tls::Context> made = tls::Context::create(settings_.tls);
    if (!made.ok()) return made.error;
    context_ = std::move(made.value);
  }
  return tlsConnection(std::move(socket), *context_, target.host, deadline);
}

Result<Connector::Opened> Connector::open(const url::HttpUrl& target, const Deadline& deadline,
                                          StepTimes& times) {
  using Clock = std::chrono::steady_clock;
  Result<std::optional<proxy::Proxy>> through = proxy::choose(settings_.proxies, target);
  if (!through.ok()) return through.error;

  Clock::time_point start = Clock::now();
  std::chrono::nanoseconds lookup{0};
  Result<FileDescriptor> socket =
      through.value
          ? connectTcp(
                resolve::connectHost(settings_.overrides, through.value->host, through.value->port),
                through.value->port, deadline, &lookup)
          : connectTcp(resolve::connectHost(settings_.overrides, target.host, target.port),
                       target.port, deadline, &lookup);
  if (!socket.ok() && through.value) socket.error = socket.error.prefixed("proxy: ");
  if (socket.ok() && through.value && target.https) {
    if (Error error = tunnel(socket.value.get(), *through.value, target, deadline)) socket = error;
  }
  Clock::time_point connected = Clock::now();
  times.resolve += lookup;
  times.connect += connected - start - lookup;
  if (!socket.ok()) return socket.error;

  Opened opened;
  if (!target.https) {
    opened.connection = plainConnection(std::move(socket.value));
    if (through.value) {
      opened.route.absoluteForm = true;
      opened.route.proxyAuthorization = through.value->authorization;
    }
    return opened;
  }
  Result<std::unique_ptr<Connection>> secured = secure(std::move(socket.value), target, deadline);
  times.tls += Clock::now() - connected;
  if (!secured.ok()) return secured.error;
  opened.connection = std::move(secured.value);
  return opened;
}

}  // namespace transport
