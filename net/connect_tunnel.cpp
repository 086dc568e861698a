#include "net/connect_tunnel.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "sys/errno_text.h"

namespace proxy {

ConnectTunnel::Status ConnectTunnel::advance(int socket, char* buffer, std::size_t bytes) {
  Status status = send(socket);
  return status == Status::wantRead ? receive(socket, buffer, bytes) : status;
}

ConnectTunnel::Status ConnectTunnel::send(int socket) {
  while (sent_ < request_.size()) {
    ssize_t n = ::send(socket, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return Status::wantWrite;
    return fail("proxy " + std::string(proxyHostPort_) + ": " + errnoText(error));
  }
  return Status::wantRead;
}

ConnectTunnel::Status ConnectTunnel::receive(int socket, char* buffer, std::size_t bytes) {
  ssize_t n = ::recv(socket, buffer, bytes, 0);
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return Status::wantRead;
    return fail("proxy " + std::string(proxyHostPort_) + ": " + errnoText(error));
  }
  if (n == 0) {
    reply_.finish();
  } else {
    reply_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  switch (reply_.state()) {
    case TunnelReply::State::more:
      return Status::wantRead;
    case TunnelReply::State::established:
      return Status::established;
    default:
      return fail(tunnelFailure(reply_, proxyHostPort_, authority_).message());
  }
}

ConnectTunnel::Status ConnectTunnel::fail(std::string text) {
  failure_ = std::move(text);
  return Status::failed;
}

}  // namespace proxy
