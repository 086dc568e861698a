// Name resolution that keeps to a deadline. getaddrinfo(3) itself cannot be interrupted, so
// a name is looked up on a helper thread that the caller waits for only until the deadline.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/deadline.h"

namespace resolve {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
// A getaddrinfo(3) result list; never null inside a successful Result.
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo(3)'s signature. Tests pass their own function to stand in for a slow resolver;
// it must be safe to call from another thread, and its list is released with freeaddrinfo.
using LookupFunction = int (*)(const char* host, const char* service, const addrinfo* hints,
                               addrinfo** result);

// Resolves `host` (a name, an IPv4 address or an IPv6 address with an optional "%zone") and
// `port` to stream-socket addresses in the resolver's order.
//
// Numeric hosts are converted at once on the calling thread, without any lookup. A name is
// looked up with `lookup`: on the calling thread when the deadline is unlimited, otherwise
// on a helper thread that is waited for until the deadline. At the deadline the helper is
// left to finish on its own (it owns everything it touches) and the call returns.
//
// Errors: "lookup <host>: no such host", "lookup <host>: <resolver's text, lowercased>",
// "deadline exceeded (10s) while resolving <host>".
Result<AddrInfoList> resolveHost(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline, LookupFunction lookup = ::getaddrinfo);

// An address given in advance for one host and port, instead of a lookup: "HOST:PORT:ADDRESS"
// on the command line. The connection goes to the address; the URL, the Host header and the
// certificate's name check keep the host.
struct Override {
  std::string host;  // as the URL names it, compared without regard to case
  std::uint16_t port = 0;
  std::string address;  // an IPv4 or IPv6 address, without brackets
};

// "login.example.invalid:443:127.0.0.1", "example.com:8443:[::1]". Errors (kind usage):
// "expected HOST:PORT:ADDRESS, got '<text>'", "'<port>' is not a port (1-65535)",
// "'<address>' is not an IP address".
Result<Override> parseOverride(std::string_view text);

// The address to connect to for `host` and `port`: the first override's that names them, or
// the host itself.
const std::string& connectHost(const std::vector<Override>& overrides, const std::string& host,
                               std::uint16_t port);

}  // namespace resolve
