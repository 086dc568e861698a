#include "net/byte_stream.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "sys/errno_text.h"

namespace net {
namespace {

// Read at once of a proxy's reply to CONNECT; a proxy says nothing after its reply head
// until the client speaks, so no read takes bytes of the tunnel itself.
constexpr std::size_t kTunnelReadBytes = 4096;

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

void ByteStream::startTunnel(std::string_view request, std::string_view proxyHostPort,
                             std::string_view authority) {
  tunnel_ = std::make_unique<proxy::ConnectTunnel>(request, proxyHostPort, authority);
}

tls::Status ByteStream::tunnel() {
  if (!tunnel_) return tls::Status::done;
  std::array<char, kTunnelReadBytes> buffer;
  switch (tunnel_->advance(socket_.get(), buffer.data(), buffer.size())) {
    case proxy::ConnectTunnel::Status::wantWrite:
      return tls::Status::wantWrite;
    case proxy::ConnectTunnel::Status::wantRead:
      return tls::Status::wantRead;
    case proxy::ConnectTunnel::Status::established:
      tunnel_.reset();
      return tls::Status::done;
    case proxy::ConnectTunnel::Status::failed:
      break;
  }
  Error error(ErrorKind::connect, tunnel_->failure());
  tunnel_.reset();
  return fail(std::move(error));
}

Error ByteStream::secure(const tls::Context& context, std::string_view host) {
  Result<tls::Session> made = tls::Session::create(context, socket_.get(), host);
  if (!made.ok()) return made.error;
  session_.emplace(std::move(made.value));
  return Error();
}

Error ByteStream::secureAsServer(const tls::Context& context) {
  Result<tls::Session> made = tls::Session::accept(context, socket_.get());
  if (!made.ok()) return made.error;
  session_.emplace(std::move(made.value));
  return Error();
}

tls::Status ByteStream::handshake() {
  if (!session_) return tls::Status::done;
  tls::Status status = session_->handshake();
  if (status == tls::Status::failed) return fail(session_->error());
  return status;
}

tls::Status ByteStream::open(const tls::Context& context, std::string_view host) {
  tls::Status status = tunnel();
  if (status != tls::Status::done) return status;
  if (!session_) {
    if (Error error = secure(context, host)) return fail(std::move(error));
  }
  return handshake();
}

tls::Status ByteStream::read(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (session_) {
    tls::Status status = session_->read(buffer, size, got);
    if (status == tls::Status::failed) return fail(session_->error());
    return status;
  }
  while (true) {
    ssize_t n = ::recv(socket_.get(), buffer, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return tls::Status::done;
    }
    if (n == 0) return size == 0 ? tls::Status::done : tls::Status::closed;
    int error = errno;
    if (error == EINTR) continue;
    if (wouldBlock(error)) return tls::Status::wantRead;
    return fail(Error(ErrorKind::connect, errnoText(error)));
  }
}

tls::Status ByteStream::write(const char* bytes, std::size_t size, std::size_t& sent) {
  sent = 0;
  if (session_) {
    // TLS takes a write it could not finish again only with the same bytes.
    if (repeatSize_ != 0 && repeatSize_ <= size) size = repeatSize_;
    tls::Status status = session_->write(bytes, size, sent);
    if (status == tls::Status::failed) return fail(session_->error());
    repeatSize_ = status == tls::Status::done ? 0 : size;
    return status;
  }
  while (true) {
    ssize_t n = ::send(socket_.get(), bytes, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return tls::Status::done;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (wouldBlock(error)) return tls::Status::wantWrite;
    return fail(Error(ErrorKind::connect, errnoText(error)));
  }
}

void ByteStream::shutdownOutput() {
  if (session_) session_->closeNotify();
  ::shutdown(socket_.get(), SHUT_WR);
}

void ByteStream::close() {
  session_.reset();
  tunnel_.reset();
  repeatSize_ = 0;
  socket_ = FileDescriptor();
}

tls::Status ByteStream::fail(Error error) {
  error_ = std::move(error);
  return tls::Status::failed;
}

}  // namespace net
