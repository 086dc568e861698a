// The byte stream over a connected pair of non-blocking sockets: bytes both ways, the
// statuses of an empty socket, of a full one, of an ended and of a broken stream, the
// CONNECT exchange with a scripted proxy at the other end, and a TLS client and a TLS server
// stream talking to each other (certificates made with certtool at test time), the client
// also opened in one step through a tunnel the server's end first answers as a proxy.
#include "net/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/proxy_tunnel.h"
#include "sys/file_io.h"
#include "tests/support/tls_peers.h"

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

TEST(ByteStream, OpenEndsWithARefusedTunnel) {
  SocketPair pair = socketPair();
  net::ByteStream stream(std::move(pair.near));
  const std::string request = proxy::connectRequest("api.example:443", "");
  stream.startTunnel(request, "127.0.0.1:3128", "api.example:443");
  EXPECT_TRUE(stream.tunnelling());
  const tls::Context unused;  // no TLS without the tunnel
  EXPECT_EQ(stream.open(unused, "api.example"), tls::Status::wantRead);
  EXPECT_EQ(drain(pair.far.get()), request);
  sendAll(pair.far.get(), "HTTP/1.1 403 Forbidden\r\n\r\n");
  ASSERT_EQ(stream.open(unused, "api.example"), tls::Status::failed);
  EXPECT_FALSE(stream.tunnelling());
  EXPECT_EQ(stream.session(), nullptr);
  EXPECT_EQ(stream.error().kind(), ErrorKind::connect);
  EXPECT_EQ(stream.error().message(),
            "proxy 127.0.0.1:3128 refused the tunnel to api.example:443: 403 Forbidden");
}

// A TLS client stream and a TLS server stream over one socket pair.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_.emplace(folder_);
    SocketPair pair = socketPair();
    client_ = net::ByteStream(std::move(pair.near));
    server_ = net::ByteStream(std::move(pair.far));
  }

  tls::ServerSettings serverSettings(bool demandClientCertificate) const {
    tls::ServerSettings settings;
    settings.certificate = readText(certificates_->certificate("good"));
    settings.key = readText(certificates_->key());
    if (demandClientCertificate) settings.clientCa = readText(certificates_->ca());
    return settings;
  }

  // Puts a client session (trusting the test CA) and a server session over the pair.
  void secure(bool demandClientCertificate) {
    tls::Settings clientSettings;
    clientSettings.caFile = certificates_->ca();
    Result<tls::Context> client = tls::Context::create(clientSettings);
    ASSERT_TRUE(client.ok()) << client.error.message();
    Result<tls::Context> server =
        tls::Context::createServer(serverSettings(demandClientCertificate));
    ASSERT_TRUE(server.ok()) << server.error.message();
    ASSERT_FALSE(client_.secure(client.value, "localhost"));
    ASSERT_FALSE(server_.secureAsServer(server.value));
  }

  // Both handshakes, taken in turns until neither side waits; their last statuses.
  std::pair<tls::Status, tls::Status> handshake() {
    tls::Status client = tls::Status::wantRead;
    tls::Status server = tls::Status::wantRead;
    for (int turn = 0; turn < 100; ++turn) {
      if (client != tls::Status::done && client != tls::Status::failed)
        client = client_.handshake();
      if (server != tls::Status::done && server != tls::Status::failed)
        server = server_.handshake();
      bool clientWaits = client == tls::Status::wantRead || client == tls::Status::wantWrite;
      bool serverWaits = server == tls::Status::wantRead || server == tls::Status::wantWrite;
      if (!clientWaits && !serverWaits) break;
      if (client == tls::Status::failed || server == tls::Status::failed) break;
    }
    return {client, server};
  }

  static std::string readText(const std::string& path) {
    Result<std::string> text = file_io::readFile(path.c_str());
    EXPECT_TRUE(text.ok()) << path;
    return text.value;
  }

  // Reads from `stream` until `size` bytes came or it waits with nothing more.
  static std::string readUpTo(net::ByteStream& stream, std::size_t size) {
    std::string got;
    char buffer[4096];
    while (got.size() < size) {
      std::size_t n = 0;
      if (stream.read(buffer, sizeof buffer, n) != tls::Status::done) break;
      got.append(buffer, n);
    }
    return got;
  }

  tls_peers::ScratchFolder folder_;
  std::optional<tls_peers::Certificates> certificates_;
  net::ByteStream client_;
  net::ByteStream server_;
};

TEST_F(TlsPair, BytesBothWays) {
  secure(false);
  ASSERT_EQ(handshake(), std::make_pair(tls::Status::done, tls::Status::done));
  ASSERT_NE(client_.session(), nullptr);
  EXPECT_TRUE(client_.session()->description().starts_with("TLS1."));

  char buffer[64];
  std::size_t got = 0;
  EXPECT_EQ(server_.read(buffer, sizeof buffer, got), tls::Status::wantRead);

  std::size_t sent = 0;
  ASSERT_EQ(client_.write("GET / HTTP/1.1\r\n\r\n", 18, sent), tls::Status::done);
  EXPECT_EQ(sent, 18u);
  EXPECT_EQ(readUpTo(server_, 18), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(server_.write("HTTP/1.1 204 \r\n\r\n", 17, sent), tls::Status::done);
  EXPECT_EQ(readUpTo(client_, 17), "HTTP/1.1 204 \r\n\r\n");
  EXPECT_FALSE(client_.pending());
}

TEST_F(TlsPair, HeldBackBytesArePending) {
  secure(false);
  ASSERT_EQ(handshake(), std::make_pair(tls::Status::done, tls::Status::done));
  std::size_t sent = 0;
  ASSERT_EQ(client_.write("0123456789", 10, sent), tls::Status::done);
  char buffer[4];
  std::size_t got = 0;
  ASSERT_EQ(server_.read(buffer, sizeof buffer, got), tls::Status::done);
  EXPECT_EQ(std::string(buffer, got), "0123");
  // The rest of the record is decrypted already: the socket shows nothing more.
  EXPECT_TRUE(server_.pending());
  EXPECT_EQ(readUpTo(server_, 6), "456789");
  EXPECT_FALSE(server_.pending());
}

TEST_F(TlsPair, ClosureAlertEndsTheStream) {
  secure(false);
  ASSERT_EQ(handshake(), std::make_pair(tls::Status::done, tls::Status::done));
  server_.shutdownOutput();
  char buffer[16];
  std::size_t got = 0;
  EXPECT_EQ(client_.read(buffer, sizeof buffer, got), tls::Status::closed);
}

TEST_F(TlsPair, ServerDemandsAClientCertificate) {
  secure(true);
  std::pair<tls::Status, tls::Status> outcome = handshake();
  EXPECT_EQ(outcome.second, tls::Status::failed);
  EXPECT_EQ(server_.error().kind(), ErrorKind::tls);
}

TEST_F(TlsPair, OpenGoesThroughTheTunnelThenTls) {
  tls::Settings clientSettings;
  clientSettings.caFile = certificates_->ca();
  Result<tls::Context> client = tls::Context::create(clientSettings);
  ASSERT_TRUE(client.ok()) << client.error.message();
  Result<tls::Context> server = tls::Context::createServer(serverSettings(false));
  ASSERT_TRUE(server.ok()) << server.error.message();

  // The far end plays the proxy first, then the server through the tunnel.
  const std::string request = proxy::connectRequest("localhost:443", "");
  client_.startTunnel(request, "127.0.0.1:3128", "localhost:443");
  EXPECT_EQ(client_.open(client.value, "localhost"), tls::Status::wantRead);
  EXPECT_EQ(readUpTo(server_, request.size()), request);
  std::size_t sent = 0;
  ASSERT_EQ(server_.write("HTTP/1.1 200 Connection established\r\n\r\n", 39, sent),
            tls::Status::done);
  ASSERT_FALSE(server_.secureAsServer(server.value));

  tls::Status opened = tls::Status::wantRead;
  tls::Status accepted = tls::Status::wantRead;
  for (int turn = 0; turn < 100; ++turn) {
    if (opened != tls::Status::done) opened = client_.open(client.value, "localhost");
    if (accepted != tls::Status::done) accepted = server_.handshake();
    if (opened == tls::Status::failed || accepted == tls::Status::failed) break;
    if (opened == tls::Status::done && accepted == tls::Status::done) break;
  }
  ASSERT_EQ(opened, tls::Status::done) << client_.error().message();
  ASSERT_EQ(accepted, tls::Status::done) << server_.error().message();
  EXPECT_FALSE(client_.tunnelling());
  ASSERT_NE(client_.session(), nullptr);

  ASSERT_EQ(client_.write("ping", 4, sent), tls::Status::done);
  EXPECT_EQ(readUpTo(server_, 4), "ping");
}

TEST(TlsServerContext, UnusableCertificateSaysWhy) {
  tls::ServerSettings settings;
  settings.certificate = "not a certificate";
  settings.key = "not a key";
  Result<tls::Context> made = tls::Context::createServer(settings);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error.kind(), ErrorKind::tls);
  EXPECT_TRUE(made.error.message().starts_with("TLS certificate or key: ")) << made.error.message();
}

}  // namespace
