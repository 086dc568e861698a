// One non-blocking byte stream over a connected socket: plain, or under a TLS client or
// server session, and for a client optionally through an HTTP proxy's CONNECT tunnel first.
// Whatever lies underneath, reading and writing answer with the status set of the TLS layer
// (tls::Status): done with a byte count, wantRead, wantWrite, closed or failed, so that a
// connection's code is the same over plain TCP and over TLS.
//
//   net::ByteStream stream(std::move(socket));     // connected, non-blocking; owned
//   stream.startTunnel(request, proxy, authority); // optional: through a proxy
//   ... stream.tunnel() until done ...
//   stream.secure(context, host);                  // optional: TLS to the server
//   (or on a server: stream.secureAsServer(serverContext) on an accepted socket)
//   ... stream.handshake() until done ...
//   stream.read(buffer, size, got); stream.write(bytes, size, sent);
//
// A client to a TLS server may take the opening in one step instead: after startTunnel (or
// without it), stream.open(context, host) until done does the tunnel, secure and handshake.
//
// A step answered with wantRead or wantWrite is repeated once the socket is readable or
// writable. A write so answered is repeated with the same bytes (more may follow them).
// Under TLS a read may leave decrypted bytes in the session: after a read that filled the
// buffer, read again before waiting for the socket.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "net/connect_tunnel.h"
#include "net/tls_session.h"
#include "sys/file_descriptor.h"

namespace net {

class ByteStream {
 public:
  ByteStream() = default;
  // Over `socket`, connected (or connecting) and non-blocking; the stream owns it.
  explicit ByteStream(FileDescriptor socket) : socket_(std::move(socket)) {}

  // The socket, for an event loop to watch; -1 when there is none.
  int fd() const { return socket_.get(); }

  // Starts the CONNECT exchange with the proxy the socket is connected to. `request`
  // (proxy::connectRequest), `proxyHostPort` and `authority` must outlive the exchange.
  void startTunnel(std::string_view request, std::string_view proxyHostPort,
                   std::string_view authority);
  // Advances the exchange: done once the proxy answered 2xx; failed with error() of kind
  // connect: "proxy 127.0.0.1:3128: connection reset by peer", "proxy 127.0.0.1:3128
  // refused the tunnel to api.example:443: 407 Proxy Authentication Required", ...
  tls::Status tunnel();

  // Puts a TLS client session for `host` over the socket (after the tunnel, if any); the
  // handshake follows. Errors: those of tls::Session::create.
  Error secure(const tls::Context& context, std::string_view host);
  // Puts a TLS server session over the accepted socket; `context` made by
  // tls::Context::createServer. The handshake follows. Errors: those of tls::Session::accept.
  Error secureAsServer(const tls::Context& context);
  // Advances the TLS handshake; done when complete (or when there is no session).
  tls::Status handshake();

  // Advances what is left of a client's opening, as far as the socket allows: the CONNECT
  // exchange when startTunnel was called, then secure(context, host) and the handshake.
  // done once the handshake is complete; failed with error(): the tunnel's (kind connect,
  // as tunnel() says) or the TLS layer's (as secure() and handshake() say).
  tls::Status open(const tls::Context& context, std::string_view host);
  // Whether the CONNECT exchange is under way: started and neither done nor failed.
  bool tunnelling() const { return tunnel_ != nullptr; }

  // Reads at most `size` bytes; `got` is their number after done. closed at the end of the
  // stream.
  tls::Status read(char* buffer, std::size_t size, std::size_t& got);
  // Writes at most `size` bytes; `sent` is their number after done.
  tls::Status write(const char* bytes, std::size_t size, std::size_t& sent);

  // After failed: kind connect with the system's text for a failed socket call
  // ("connection reset by peer"), or the TLS layer's error (tls::Session::error).
  const Error& error() const { return error_; }

  // The TLS session, after secure(); null over plain TCP.
  const tls::Session* session() const { return session_ ? &*session_ : nullptr; }

  // Whether the TLS session holds decrypted bytes that the socket no longer shows: they
  // wait for no readiness of the socket. Always false over plain TCP.
  bool pending() const { return session_ && session_->pending(); }

  // Ends the stream's output, the TLS closure alert first (as far as the socket takes it at
  // once); the stream can still be read.
  void shutdownOutput();

  // Closes the socket (the TLS session goes first).
  void close();

 private:
  tls::Status fail(Error error);

  FileDescriptor socket_;
  // Only while tunnelling: a stream that never goes through a proxy (every one a server
  // accepts) does not carry the exchange's state.
  std::unique_ptr<proxy::ConnectTunnel> tunnel_;
  std::optional<tls::Session> session_;
  // The size of a TLS write to repeat after wantRead or wantWrite; 0 when none is pending.
  std::size_t repeatSize_ = 0;
  Error error_;
};

}  // namespace net
