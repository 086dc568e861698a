// The tunnel a connection asks its HTTP proxy for before TLS to the server: the CONNECT
// request sent and the proxy's reply read over a non-blocking socket, each call doing what
// the socket allows now. net/byte_stream.h drives it for a stream through a proxy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/proxy_tunnel.h"

namespace proxy {

class ConnectTunnel {
 public:
  enum class Status {
    wantWrite,    // the socket took part of the request: call send() when it is writable
    wantRead,     // the request is sent: call receive() when the socket is readable
    established,  // the proxy answered 2xx: TLS to the server goes next
    failed,       // failure() says why (outcome connect)
  };

  // `request`: the CONNECT request (connectRequest); `proxyHostPort` and `authority` name
  // the proxy and the server in failures. All three must outlive the tunnel.
  ConnectTunnel(std::string_view request, std::string_view proxyHostPort,
                std::string_view authority)
      : request_(request), proxyHostPort_(proxyHostPort), authority_(authority) {}

  // Sends what is left of the request, then reads what the socket holds of the proxy's
  // reply into `buffer` (`bytes` long). A proxy says nothing after its reply head until the
  // client speaks, so no read takes the tunnel's own bytes.
  Status advance(int socket, char* buffer, std::size_t bytes);
  // "proxy 127.0.0.1:3128: connection reset by peer", "proxy 127.0.0.1:3128 refused the
  // tunnel to api.example:443: 407 Proxy Authentication Required", ...
  const std::string& failure() const { return failure_; }

 private:
  Status send(int socket);
  Status receive(int socket, char* buffer, std::size_t bytes);
  Status fail(std::string text);

  std::string_view request_;
  std::string_view proxyHostPort_;
  std::string_view authority_;
  std::size_t sent_ = 0;
  TunnelReply reply_;
  std::string failure_;
};

}  // namespace proxy
