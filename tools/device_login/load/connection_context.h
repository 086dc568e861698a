// What the load engine (tools/device_login/load/engine.h) hands each of its connections,
// HTTP/1.1 (h1_connection.h) and HTTP/2 (h2_connection.h) alike: the thread's event loop,
// the parts of the settings a connection needs, the clock, the request writer, the read
// buffer, the texts of its failures, and the hand-off of every request's end to the
// engine, which counts it in the second it ended in. Also how a failure of a connection's
// byte stream reads as a request's outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/byte_stream.h"
#include "net/event_loop.h"
#include "tools/device_login/load/clock.h"
#include "tools/device_login/load/outcome.h"
#include "tools/device_login/load/request_writer.h"
#include "tools/device_login/load/settings.h"

namespace device_login {

// What became of one request.
struct RequestEnd {
  Outcome outcome = Outcome::other;
  std::int64_t due = 0;  // monotonic nanoseconds: latency counts from here
  std::int64_t code = 0;
  int status = 0;
  std::string_view message;  // a failure's description, or empty
  std::string_view refusal;  // a refusal's message, or empty
};

// What every connection of a thread shares.
struct ConnectionContext {
  EventLoop* loop = nullptr;
  const TargetSettings* target = nullptr;
  const RequestSettings* request = nullptr;
  int streams = 100;                         // HTTP/2: the most streams at once
  std::int64_t (*clock)() = monotonicNanos;  // monotonic nanoseconds
  LoginRequestWriter* writer = nullptr;
  std::function<std::uint64_t()> nextNumber;  // the next request's number, from 1
  std::function<void(const RequestEnd&)> ended;
  // HTTP/1.1: the connection numbered so has ended its request and takes the next one (at
  // once, or once its rest is over).
  std::function<void(std::uint32_t)> released;
  char* buffer = nullptr;  // for reading, bufferBytes long
  std::size_t bufferBytes = 0;
  std::string connectFailure;  // "connect 127.0.0.1:8080: "
  std::string awaitingText;    // "deadline exceeded (10s) while awaiting the reply"
  std::string sendingText;     // "... while sending the request"
  std::string handshakeText;   // "... while connecting to example.com:443"
  std::string connectingText;  // "... while connecting to 127.0.0.1:8080"
  std::string tunnelText;      // "... while awaiting the proxy's reply to CONNECT"
  // Through a proxy to https: the CONNECT request, and the authority it names.
  std::string tunnelRequest;
  std::string tunnelAuthority;
  std::string queuedText;  // "... while waiting for a free connection"
};

// Why a connection's stream failed: over TLS what its session says, over a plain socket
// the system's text.
inline const Error& streamFailure(const net::ByteStream& stream) {
  return stream.session() != nullptr ? stream.session()->error() : stream.error();
}

// The outcome of a request whose stream failed: over TLS as the session's error says; a
// plain socket's failure breaks the HTTP exchange.
inline Outcome streamOutcome(const net::ByteStream& stream) {
  return stream.session() != nullptr ? outcomeOfError(streamFailure(stream).kind())
                                     : Outcome::protocol;
}

}  // namespace device_login
