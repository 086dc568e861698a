// Which proxy, if any, a request goes through, by the conventions curl users know:
//   http_proxy / HTTP_PROXY     for http targets (the request goes to the proxy in
//                               absolute form)
//   https_proxy / HTTPS_PROXY   for https targets (a CONNECT tunnel through the proxy)
//   all_proxy / ALL_PROXY       for either, when the one above is not set
//   no_proxy / NO_PROXY         targets that are reached directly
// Lowercase names win over uppercase ones. A proxy URL is "[http://][user:password@]host
// [:port]" (port 1080 by default); its credentials go to the proxy as Proxy-Authorization:
// Basic. A server on this machine (localhost, 127.0.0.0/8, ::1) is always reached directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/url.h"

namespace proxy {

// Proxy URLs ("" for none) and the no_proxy list.
struct Settings {
  std::string httpProxy;   // for http targets
  std::string httpsProxy;  // for https targets
  std::string noProxy;     // see isExempt()
};

// A function like getenv(3), for tests to stand in.
using GetEnvironment = const char* (*)(const char* name);

// The settings the environment gives. HTTP_PROXY in capitals is ignored when the program
// runs as a CGI script (REQUEST_METHOD is set), where it can come from a request's
// "Proxy:" header.
Settings fromEnvironment(GetEnvironment get);
// The same from this process's environment.
Settings fromEnvironment();

// The settings with a program's overrides applied: `proxy` (curl's --proxy: for every
// scheme; "" for none) and `noProxy` (--noproxy: replaces the no_proxy list).
Settings withOverrides(Settings settings, const std::optional<std::string>& proxy,
                       const std::optional<std::string>& noProxy);

// True when `host` (as url::HttpUrl holds it: no brackets) is named by the comma list
// `list`. Entries, blanks around them ignored, letter case too:
//   *                     every host
//   example.com           example.com and every name under it (www.example.com); a
//                         leading "." or "*." is ignored (.example.com, *.example.com)
//   192.168.1.7, ::1      that address ([::1] too); a host name never matches an address
//   10.0.0.0/8, fd00::/8  the addresses in that network
// A trailing "." of a host name or entry is ignored.
bool isExempt(std::string_view list, std::string_view host);

// True for a server on this machine: "localhost" and names under ".localhost", the
// addresses 127.0.0.0/8 and ::1 (IPv4-mapped forms included).
bool isLocal(std::string_view host);

struct Proxy {
  std::string host;           // for name resolution
  std::uint16_t port = 1080;  // as given, or 1080
  std::string hostPort;       // "proxy.example:3128", "[::1]:3128", for texts
  std::string authorization;  // "Basic <base64 of user:password>", or "" without credentials
};

// Parses a proxy URL. Errors (kind usage, the password shown as ***):
//   invalid proxy URL "http://h:x": invalid port ":x"
//   unsupported proxy scheme "socks5" in "socks5://h:1080"
Result<Proxy> parseProxyUrl(std::string_view text);

// The proxy for `target`, or none for a direct connection.
Result<std::optional<Proxy>> choose(const Settings& settings, const url::HttpUrl& target);

}  // namespace proxy
