// Connections that an HTTP exchange writes its request to and reads its reply from. Every
// call waits at most until the exchange's one deadline.
//
// A failed read or write comes back as an Error whose kind says what went wrong and whose
// text is the bare cause; the caller, which knows the stage it was in, words the rest:
//   timeout   the deadline passed (the text is empty: the caller writes
//             Deadline::exceeded(<stage>))
//   connect   a system error, as errnoText words it ("connection reset by peer")
//   tls       a failure of the TLS layer, in its own words ("tls: ...")
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/deadline.h"
#include "sys/file_descriptor.h"

namespace transport {

class Connection {
 public:
  virtual ~Connection() = default;

  // Writes all of `bytes`. A peer that went away gives an error, never SIGPIPE.
  virtual Error writeAll(std::string_view bytes, const Deadline& deadline) = 0;

  // Waits until received bytes are there and reads at most `size` of them into `buffer`.
  // Zero bytes: the peer ended the stream.
  virtual Result<std::size_t> readSome(char* buffer, std::size_t size,
                                       const Deadline& deadline) = 0;
};

// Waits until `fd` is ready for `events` (poll(2) flags) or the deadline passes. Returns
// false at the deadline; sets `error` (an errno value) when poll itself fails.
bool waitFor(int fd, short events, const Deadline& deadline, int& error);

// Resolves `host` and connects a non-blocking TCP socket to the first of its addresses that
// accepts, in the resolver's order. When every address fails, the first failure is
// reported. Errors: the resolver's ("lookup <host>: no such host", ...), "connect
// <address>: <errno text>" (kind connect), "deadline exceeded (10s) while connecting to
// <address>" (kind timeout), where an address reads "127.0.0.1:8080" or "[::1]:8080".
// The time the name lookup took is added to `*lookupTime` when that is given.
Result<FileDescriptor> connectTcp(const std::string& host, std::uint16_t port,
                                  const Deadline& deadline,
                                  std::chrono::nanoseconds* lookupTime = nullptr);

// A connection over a connected, non-blocking TCP socket, which it owns.
std::unique_ptr<Connection> plainConnection(FileDescriptor socket);

}  // namespace transport
