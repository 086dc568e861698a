// The byte stream over a connected pair of non-blocking sockets: bytes both ways, the
// statuses of an empty socket, of a full one, of an ended and of a broken stream, and the
// CONNECT exchange with a scripted proxy at the other end.
#include "net/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "net/proxy_tunnel.h"

namespace {

// Two connected non-blocking sockets: `near` for the stream, `far` for the test.
struct SocketPair {
  FileDescriptor near;
  FileDescriptor far;
};

SocketPair socketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return SocketPair{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Everything the far end holds now.
std::string drain(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(ByteStream, PlainBytesBothWays) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  std::size_t sent = 0;
  ASSERT_EQ(stream.write("hello", 5, sent), tls::Status::done);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(drain(pair.far.get()), "hello");

  sendAll(pair.far.get(), "world!");
  char buffer[64];
  std::size_t got = 0;
  ASSERT_EQ(stream.read(buffer, sizeof buffer, got), tls::Status::done);
  EXPECT_EQ(std::string(buffer, got), "world!");
  EXPECT_EQ(stream.session(), nullptr);
  // Neither a tunnel nor TLS was asked for: both steps are done at once.
  EXPECT_EQ(stream.tunnel(), tls::Status::done);
  EXPECT_EQ(stream.handshake(), tls::Status::done);
}

TEST(ByteStream, EmptySocketWantsRead) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  char buffer[16];
  std::size_t got = 7;
  EXPECT_EQ(stream.read(buffer, sizeof buffer, got), tls::Status::wantRead);
  EXPECT_EQ(got, 0u);
}

TEST(ByteStream, FullSocketWantsWrite) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  const std::string piece(65536, 'x');
  std::size_t total = 0;
  tls::Status status = tls::Status::done;
  for (int i = 0; i < 1000 && status == tls::Status::done; ++i) {
    std::size_t sent = 0;
    status = stream.write(piece.data(), piece.size(), sent);
    total += sent;
  }
  EXPECT_EQ(status, tls::Status::wantWrite);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(drain(pair.far.get()).size(), total);
}

TEST(ByteStream, PeerEndIsClosed) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  sendAll(pair.far.get(), "last");
  pair.far = FileDescriptor();
  char buffer[16];
  std::size_t got = 0;
  ASSERT_EQ(stream.read(buffer, sizeof buffer, got), tls::Status::done);
  EXPECT_EQ(std::string(buffer, got), "last");
  EXPECT_EQ(stream.read(buffer, sizeof buffer, got), tls::Status::closed);
  EXPECT_EQ(got, 0u);
}

TEST(ByteStream, WriteToAGonePeerFails) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  pair.far = FileDescriptor();
  std::size_t sent = 0;
  ASSERT_EQ(stream.write("x", 1, sent), tls::Status::failed);
  EXPECT_EQ(stream.error().kind(), ErrorKind::connect);
  EXPECT_EQ(stream.error().message(), "broken pipe");
}

TEST(ByteStream, CloseGivesUpTheSocket) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  EXPECT_GE(stream.fd(), 0);
  stream.close();
  EXPECT_EQ(stream.fd(), -1);
  char buffer[4];
  EXPECT_EQ(::recv(pair.far.get(), buffer, sizeof buffer, 0), 0);  // the far end sees the end
}

TEST(ByteStream, TunnelEstablished) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  const std::string request = proxy::connectRequest("api.example:443", "");
  stream.startTunnel(request, "127.0.0.1:3128", "api.example:443");
  EXPECT_EQ(stream.tunnel(), tls::Status::wantRead);
  EXPECT_EQ(drain(pair.far.get()), request);
  sendAll(pair.far.get(), "HTTP/1.1 200 Connection established\r\n");
  EXPECT_EQ(stream.tunnel(), tls::Status::wantRead);
  sendAll(pair.far.get(), "\r\n");
  EXPECT_EQ(stream.tunnel(), tls::Status::done);

  // The stream now carries the tunnel's bytes.
  std::size_t sent = 0;
  ASSERT_EQ(stream.write("ping", 4, sent), tls::Status::done);
  EXPECT_EQ(drain(pair.far.get()), "ping");
}

TEST(ByteStream, TunnelRefused) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  const std::string request = proxy::connectRequest("api.example:443", "");
  stream.startTunnel(request, "127.0.0.1:3128", "api.example:443");
  sendAll(pair.far.get(), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  ASSERT_EQ(stream.tunnel(), tls::Status::failed);
  EXPECT_EQ(stream.error().kind(), ErrorKind::connect);
  EXPECT_EQ(stream.error().message(),
            "proxy 127.0.0.1:3128 refused the tunnel to api.example:443: 407 Proxy "
            "Authentication Required");
}

TEST(ByteStream, TunnelProxyGone) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  const std::string request = proxy::connectRequest("api.example:443", "");
  stream.startTunnel(request, "127.0.0.1:3128", "api.example:443");
  EXPECT_EQ(stream.tunnel(), tls::Status::wantRead);
  EXPECT_EQ(drain(pair.far.get()), request);  // read, so that the close is not a reset
  pair.far = FileDescriptor();
  ASSERT_EQ(stream.tunnel(), tls::Status::failed);
  EXPECT_EQ(stream.error().message(),
            "proxy 127.0.0.1:3128: proxy closed the connection before replying to CONNECT");
}

}  // namespace
