#include "tools/device_login/load/h1_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "sys/errno_text.h"

namespace device_login {
namespace {

// How long a connection that could not get a socket (no descriptor or socket memory left)
// waits before its next request: the failure is counted, and the loop never spins on it.
constexpr std::int64_t kRestWithoutSocket = 100'000'000;

}  // namespace

void H1LoadConnection::start(std::int64_t due) {
  due_ = due;
  deadline_ = due + std::chrono::nanoseconds(context_.request->timeout).count();
  retried_ = false;
  if (!prepare()) return;
  if (state_ == State::closed) {
    connect();
  } else {
    state_ = State::sending;
    write();
  }
}

void H1LoadConnection::expire(std::int64_t now) {
  if (!busy() || deadline_ > now) return;
  fail(Outcome::deadline, deadlineText(state_));
}

void H1LoadConnection::abandon() {
  parser_.reset();
  close();
}

bool H1LoadConnection::prepare() {
  Result<std::string> request = context_.writer->next(context_.nextNumber());
  if (!request.ok()) {
    fail(Outcome::other, request.error.message());
    return false;
  }
  out_ = std::move(request.value);
  sent_ = 0;
  gotBytes_ = false;
  http::ReplyParser::Settings reading;
  reading.maxBodyBytes = context_.request->maxBody;
  parser_.emplace(reading);
  return true;
}

void H1LoadConnection::connect() {
  const sockaddr_storage& address = context_.target->addresses.front();
  stream_ = net::ByteStream(
      FileDescriptor(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  served_ = 0;
  ++generation_;
  if (stream_.fd() < 0) {
    int error = errno;
    restUntil_ = context_.clock() + kRestWithoutSocket;
    fail(Outcome::other, "socket: " + errnoText(error));
    return;
  }
  int one = 1;
  ::setsockopt(stream_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int result = ::connect(stream_.fd(), reinterpret_cast<const sockaddr*>(&address), length);
  if (result != 0 && errno != EINPROGRESS) {
    fail(Outcome::connect, context_.connectFailure + errnoText(errno));
    return;
  }
  state_ = State::connecting;
  watchingOutput_ = result != 0;
  if (Error error =
          context_.loop->watch(stream_.fd(), EPOLLIN | (watchingOutput_ ? EPOLLOUT : 0u), key())) {
    fail(Outcome::other, error.message());
    return;
  }
  if (result == 0) connected();
}

// The TCP connection is up: the request next over http; over https the TLS handshake, or
// through a proxy first the tunnel.
void H1LoadConnection::connected() {
  if (!context_.target->url.https) {
    state_ = State::sending;
    write();
    return;
  }
  if (context_.target->proxy) {
    stream_.startTunnel(context_.tunnelRequest, context_.target->proxy->hostPort,
                        context_.tunnelAuthority);
  }
  state_ = State::opening;
  open();
}

// Opens the https connection as far as the socket allows: through a proxy the CONNECT
// request and the proxy's reply first, then TLS to the server through the tunnel (or over
// the server's own socket), its certificate checked against the URL's host.
void H1LoadConnection::open() {
  tls::Status status = stream_.open(context_.target->tls, context_.target->url.host);
  if (status == tls::Status::wantWrite || status == tls::Status::wantRead) {
    watchOutput(status == tls::Status::wantWrite);
    return;
  }
  if (status != tls::Status::done) {
    fail(outcomeOfError(stream_.error().kind()), stream_.error().message());
    return;
  }
  state_ = State::sending;
  write();
}

void H1LoadConnection::watchOutput(bool on) {
  if (watchingOutput_ == on) return;
  watchingOutput_ = on;
  if (Error error = context_.loop->change(stream_.fd(), EPOLLIN | (on ? EPOLLOUT : 0u), key()))
    fail(Outcome::other, error.message());
}

void H1LoadConnection::write() {
  while (sent_ < out_.size()) {
    std::size_t sent = 0;
    tls::Status status = stream_.write(out_.data() + sent_, out_.size() - sent_, sent);
    if (status == tls::Status::done) {
      sent_ += sent;
      continue;
    }
    if (status == tls::Status::wantWrite || status == tls::Status::wantRead) {
      watchOutput(status == tls::Status::wantWrite);
      return;
    }
    if (mayRetry()) {
      retry();
    } else {
      fail(streamOutcome(stream_), "writing the request: " + streamFailure(stream_).message());
    }
    return;
  }
  state_ = State::awaiting;
  watchOutput(false);
}

void H1LoadConnection::retry() {
  close();
  retried_ = true;
  // A fresh seal: the server may have seen the first one.
  if (!prepare()) return;
  connect();
}

void H1LoadConnection::onEvents(std::uint32_t events) {
  if (state_ == State::connecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(stream_.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      fail(Outcome::connect, context_.connectFailure + errnoText(error));
      return;
    }
    connected();
    return;
  }
  if (state_ == State::opening) {
    open();
    return;
  }
  if (state_ == State::sending &&
      (events & (EPOLLOUT | (stream_.session() != nullptr ? EPOLLIN : 0u))) != 0) {
    write();
    return;
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) read();
}

// Under TLS, decrypted bytes are read until the session waits for the socket (it may hold
// bytes back); a plain socket is read once per event (the loop calls again while bytes wait).
void H1LoadConnection::read() {
  if (state_ == State::closed) return;
  while (true) {
    std::size_t got = 0;
    tls::Status status = stream_.read(context_.buffer, context_.bufferBytes, got);
    if (status == tls::Status::wantRead || status == tls::Status::wantWrite) return;
    if (state_ == State::idle) {
      // The server closed an idle connection (or sent what nobody asked for).
      close();
      return;
    }
    if (status == tls::Status::done) {
      gotBytes_ = true;
      parser_->feed(std::string_view(context_.buffer, got));
    } else if (status == tls::Status::closed) {
      if (mayRetry()) {
        retry();
        return;
      }
      parser_->finish();
    } else {
      if (mayRetry()) {
        retry();
      } else {
        fail(streamOutcome(stream_), "reading the reply: " + streamFailure(stream_).message());
      }
      return;
    }
    if (parser_->complete()) {
      complete(status == tls::Status::closed);
      return;
    }
    if (parser_->error()) {
      failReply();
      return;
    }
    if (status == tls::Status::closed || stream_.session() == nullptr) return;
  }
}

void H1LoadConnection::complete(bool closed) {
  http::ReplyParser& parser = *parser_;
  std::int64_t code = 0;
  std::string refusal;
  Outcome outcome =
      classifyReply(parser.status(), parser.body(), context_.writer->key(), code, &refusal);
  const std::string* connectionField = parser.findField("Connection");
  bool keep = !closed &&
              (connectionField == nullptr || !ascii::equalsIgnoringCase(*connectionField, "close"));
  context_.ended(RequestEnd{outcome, due_, code, parser.status(), {}, refusal});
  parser_.reset();
  ++served_;
  if (keep) {
    state_ = State::idle;
  } else {
    close();
  }
  context_.released(index_);
}

// The reply could not be read: a body over the limit, or broken HTTP. Either way the
// connection closes (the rest of an oversized body is never read).
void H1LoadConnection::failReply() {
  const http::ReplyParser& parser = *parser_;
  std::string message = parser.error().message();
  fail(parser.bodyTooLarge() ? Outcome::tooLarge : Outcome::protocol, message);
}

void H1LoadConnection::fail(Outcome outcome, std::string_view message) {
  context_.ended(RequestEnd{outcome, due_, 0, 0, message, {}});
  parser_.reset();
  close();
  context_.released(index_);
}

void H1LoadConnection::close() {
  stream_.close();
  state_ = State::closed;
  watchingOutput_ = false;
  served_ = 0;
  ++generation_;
}

// What a request that ran out of time was doing.
const std::string& H1LoadConnection::deadlineText(State state) const {
  switch (state) {
    case State::connecting:
      return context_.connectingText;
    case State::opening:
      return stream_.tunnelling() ? context_.tunnelText : context_.handshakeText;
    case State::sending:
      return context_.sendingText;
    default:
      return context_.awaitingText;
  }
}

}  // namespace device_login
