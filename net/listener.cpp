#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace net {

Result<FileDescriptor> listenOn(const std::string& host, int port, int backlog,
                                std::string (*reason)(int)) {
  auto failure = [&](int error) {
    return Error(ErrorKind::io,
                 "cannot listen on " + host + ":" + std::to_string(port) + ": " + reason(error));
  };
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return failure(errno);
  // Address reuse only: SO_REUSEPORT would let a second listener share the port silently
  // instead of failing to start.
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return failure(EINVAL);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), backlog) != 0) {
    return failure(errno);
  }
  return socket;
}

Result<int> boundPort(const FileDescriptor& listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error(ErrorKind::io, "cannot read the listening port: " + errnoText(errno));
  }
  return static_cast<int>(ntohs(address.sin_port));
}

}  // namespace net
