// A tunnel through an HTTP proxy (RFC 9110 section 9.3.6): the CONNECT request, and the
// proxy's reply read as it arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/url.h"

namespace proxy {

// Most bytes accepted for the proxy's reply head (every interim reply included).
inline constexpr std::size_t kMaxTunnelReplyBytes = std::size_t{64} * 1024;

// "example.com:443", "[::1]:8443": the authority that a CONNECT to `target` names, its port
// always written.
std::string tunnelAuthority(const url::HttpUrl& target);

// "CONNECT host:port HTTP/1.1", a Host field of the same authority, and Proxy-Authorization
// when `authorization` is not empty. `authority` is "example.com:443" or "[::1]:443".
std::string connectRequest(std::string_view authority, std::string_view authorization);

// Reads the proxy's reply to CONNECT: interim 1xx replies are skipped, the final reply's
// status line decides, its header fields are not needed. Lines may end in CRLF or LF.
class TunnelReply {
 public:
  enum class State {
    more,         // the head is not complete yet
    established,  // a 2xx reply: the connection now carries the tunnel
    refused,      // any other status: status() and reason()
    failed,       // a malformed or oversized reply, or bytes after a 2xx head: error()
  };

  // Consumes received bytes; once the state is not `more`, further bytes are not taken.
  State feed(std::string_view bytes);
  // The connection ended: a reply that is not complete fails.
  State finish();

  State state() const { return state_; }
  int status() const { return status_; }
  // The reason phrase as sent, bytes outside printable ASCII replaced by "?", at most 200.
  const std::string& reason() const { return reason_; }
  // Kind proxy: "proxy closed the connection before replying to CONNECT", "malformed proxy
  // reply: <what>", "proxy reply head over 65536 bytes", "proxy sent data before the
  // tunnel was used".
  const Error& error() const { return error_; }

 private:
  State fail(std::string text);
  State takeHead(std::string_view head);

  State state_ = State::more;
  std::string pending_;      // bytes of the head(s) received so far
  std::size_t scanned_ = 0;  // bytes of pending_ already searched for the blank line
  std::size_t total_ = 0;    // head bytes consumed, interim replies included
  int status_ = 0;
  std::string reason_;
  Error error_;
};

// Why no tunnel came of `reply`, once it is refused or failed (kind proxy), through the proxy
// `proxyHostPort` to `authority`:
//   proxy 127.0.0.1:3128 refused the tunnel to example.com:443: 407 Proxy Authentication Required
//   proxy 127.0.0.1:3128: <TunnelReply's error>
Error tunnelFailure(const TunnelReply& reply, std::string_view proxyHostPort,
                    std::string_view authority);

}  // namespace proxy
