// Connections that an HTTP exchange writes its request to and reads its reply from: plain
// TCP, or TLS over it for https; directly, or through a proxy (net/proxy.h). Every call
// waits at most until the exchange's one deadline.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/deadline.h"
#include "net/proxy.h"
#include "net/resolve.h"
#include "net/tls_session.h"
#include "net/url.h"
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

  // The TLS session of a TLS connection, its handshake done; null for plain TCP.
  virtual const tls::Session* tlsSession() const { return nullptr; }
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

// A TLS connection over a connected, non-blocking TCP socket, which it owns, to the server
// `host` (name or address, as the URL gives it): the handshake and the certificate check
// happen here. Errors: the session's (tls::Session::handshake), a failed socket call
// (kind connect), "deadline exceeded (10s) while negotiating TLS with <host>".
Result<std::unique_ptr<Connection>> tlsConnection(FileDescriptor socket,
                                                  const tls::Context& context,
                                                  std::string_view host, const Deadline& deadline);

// How an exchange reaches its servers.
struct Settings {
  bool https = false;  // https URLs may be requested (TLS from the TLS module)
  tls::Settings tls;
  proxy::Settings proxies;  // none by default: every server is reached directly
  // Addresses given for host and port pairs (servers and proxies alike), used instead of a
  // lookup; the names stay as the URLs write them.
  std::vector<resolve::Override> overrides;
};

// How one request travels: what its request line and head must say for it.
struct Route {
  bool absoluteForm = false;       // through an HTTP proxy: the request line holds the URL
  std::string proxyAuthorization;  // for such a request: the proxy's credentials, or ""
};

// Where the time of opening one connection went.
struct StepTimes {
  std::chrono::nanoseconds resolve{0};  // name lookup (of the proxy, through one)
  std::chrono::nanoseconds connect{0};  // TCP connection, and the tunnel through a proxy
  std::chrono::nanoseconds tls{0};      // TLS handshake
};

// Opens the connections of one exchange, hop by hop. The TLS context that the first https
// connection makes serves the ones after it.
class Connector {
 public:
  explicit Connector(const Settings& settings) : settings_(settings) {}

  struct Opened {
    std::unique_ptr<Connection> connection;
    Route route;
  };

  // A connection to `target` (whose scheme the settings allow): directly, to an HTTP
  // proxy that takes the request in absolute form (http), or through a proxy's CONNECT
  // tunnel (https); then TLS for https. Errors besides connectTcp's and tlsConnection's:
  //   the proxy URL's (net/proxy.h), kind usage
  //   proxy: <connectTcp's error for the proxy>
  //   proxy 127.0.0.1:3128 refused the tunnel to example.com:443: 403 Forbidden   (kind proxy)
  //   proxy 127.0.0.1:3128: <TunnelReply's error>                                  (kind proxy)
  //   deadline exceeded (10s) while awaiting the proxy's reply to CONNECT
  Result<Opened> open(const url::HttpUrl& target, const Deadline& deadline, StepTimes& times);

 private:
  Result<std::unique_ptr<Connection>> secure(FileDescriptor socket, const url::HttpUrl& target,
                                             const Deadline& deadline);
  Error tunnel(int fd, const proxy::Proxy& through, const url::HttpUrl& target,
               const Deadline& deadline);

  const Settings& settings_;
  std::optional<tls::Context> context_;
};

}  // namespace transport
