// The one listenOn: a socket that listens and does not block, and the failure's wording in
// both forms its callers print.
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

// The port the system chose for `listener`.
int portOf(const FileDescriptor& listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

TEST(Listener, ListensWithoutBlocking) {
  Result<FileDescriptor> listener = net::listenOn("127.0.0.1", 0, 16);
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  EXPECT_NE(::fcntl(listener.value.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(listener.value.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::accept(listener.value.get(), nullptr, nullptr), -1);  // nobody waits: no block
}

TEST(Listener, PortTakenSaysSo) {
  Result<FileDescriptor> first = net::listenOn("127.0.0.1", 0, 16);
  ASSERT_TRUE(first.ok()) << first.error.message();
  const int port = portOf(first.value);
  const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";

  Result<FileDescriptor> second = net::listenOn("127.0.0.1", port, 16);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error.kind(), ErrorKind::io);
  EXPECT_EQ(second.error.message(), where + "address already in use");

  Result<FileDescriptor> worded = net::listenOn("127.0.0.1", port, 16, errnoMessage);
  ASSERT_FALSE(worded.ok());
  EXPECT_EQ(worded.error.message(), where + "Address already in use");
}

TEST(Listener, NotAnAddress) {
  Result<FileDescriptor> listener = net::listenOn("localhost", 8080, 16);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error.message(), "cannot listen on localhost:8080: invalid argument");
}

}  // namespace
