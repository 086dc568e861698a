#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "net/http_reply.h"
#include "text/base64.h"

namespace proxy {
namespace {

using ascii::equalsIgnoringCase;

// An IPv4 or IPv6 address in network byte order.
struct Address {
  int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
  std::array<unsigned char, 16> bytes{};
};

// A numeric IPv4 (dotted quad) or IPv6 address; brackets and an IPv6 zone are ignored.
Address parseAddress(std::string_view text) {
  Address out;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (std::size_t zone = text.find('%'); zone != std::string_view::npos)
    text = text.substr(0, zone);
  if (text.empty() || text.size() > 64) return out;
  std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
  }
  return out;
}

// The first `bits` bits of two addresses of one family are equal.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) !=
        (b.bytes[static_cast<std::size_t>(i)] & mask))
      return false;
  }
  return true;
}

std::string_view withoutTrailingDot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// One no_proxy entry against a host that is an address.
bool entryMatchesAddress(std::string_view entry, const Address& host) {
  int bits = host.family == AF_INET ? 32 : 128;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view length = entry.substr(slash + 1);
    if (length.empty() || length.size() > 3) return false;
    int value = 0;
    for (char c : length) {
      if (!ascii::isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > bits) return false;
    bits = value;
    entry = entry.substr(0, slash);
  }
  Address network = parseAddress(entry);
  return network.family == host.family && samePrefix(network, host, bits);
}

// One no_proxy entry against a host name: the name itself or a name under it.
bool entryMatchesName(std::string_view entry, std::string_view host) {
  if (entry.starts_with("*.")) {
    entry.remove_prefix(2);
  } else if (entry.starts_with(".")) {
    entry.remove_prefix(1);
  }
  entry = withoutTrailingDot(entry);
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return equalsIgnoringCase(host, entry);
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - entry.size()), entry);
}

// Percent-escapes decoded (credentials in a URL are written escaped).
std::string decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii::isHex(text[i + 1]) &&
        ascii::isHex(text[i + 2])) {
      out += static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A proxy URL in an error text: quoted on one line, its password hidden.
std::string shown(std::string_view text) {
  return http::quoted(url::withoutPassword(text), std::string_view::npos);
}

const char* firstSet(GetEnvironment get, const char* lower, const char* upper) {
  const char* value = get(lower);
  if (value == nullptr && upper != nullptr) value = get(upper);
  return value;
}

}  // namespace

Settings fromEnvironment(GetEnvironment get) {
  bool cgi = get("REQUEST_METHOD") != nullptr;
  const char* all = firstSet(get, "all_proxy", "ALL_PROXY");
  const char* http = firstSet(get, "http_proxy", cgi ? nullptr : "HTTP_PROXY");
  const char* https = firstSet(get, "https_proxy", "HTTPS_PROXY");
  const char* none = firstSet(get, "no_proxy", "NO_PROXY");
  Settings out;
  out.httpProxy = http != nullptr ? http : (all != nullptr ? all : "");
  out.httpsProxy = https != nullptr ? https : (all != nullptr ? all : "");
  out.noProxy = none != nullptr ? none : "";
  return out;
}

Settings fromEnvironment() {
  return fromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

Settings withOverrides(Settings settings, const std::optional<std::string>& proxy,
                       const std::optional<std::string>& noProxy) {
  if (proxy) {
    settings.httpProxy = *proxy;
    settings.httpsProxy = *proxy;
  }
  if (noProxy) settings.noProxy = *noProxy;
  return settings;
}

bool isExempt(std::string_view list, std::string_view host) {
  Address address = parseAddress(host);
  std::string_view name = withoutTrailingDot(host);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = ascii::trimBlanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address.family != 0 ? entryMatchesAddress(entry, address) : entryMatchesName(entry, name))
      return true;
  }
  return false;
}

bool isLocal(std::string_view host) {
  std::string_view name = withoutTrailingDot(host);
  if (equalsIgnoringCase(name, "localhost")) return true;
  if (name.size() > 10 && equalsIgnoringCase(name.substr(name.size() - 10), ".localhost"))
    return true;
  if (name.empty() || name.size() > 64) return false;
  // The forms the resolver reads as IPv4 ("127.1" too).
  in_addr four{};
  if (std::string copy(name); ::inet_aton(copy.c_str(), &four) != 0)
    return (ntohl(four.s_addr) >> 24) == 127;
  Address address = parseAddress(name);
  if (address.family != AF_INET6) return false;
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (address.bytes == kLoopback) return true;
  return std::memcmp(address.bytes.data(), kMapped.data(), kMapped.size()) == 0 &&
         address.bytes[12] == 127;
}

Result<Proxy> parseProxyUrl(std::string_view text) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  url::Reference parts = url::split(full);
  if (url::isScheme(parts.scheme) && !equalsIgnoringCase(parts.scheme, "http")) {
    return Error(ErrorKind::usage,
                 "unsupported proxy scheme " + http::quoted(parts.scheme) + " in " + shown(text));
  }
  Result<url::HttpUrl> parsed = url::parseHttpUrl(full);
  if (!parsed.ok()) {
    return Error(ErrorKind::usage,
                 "invalid proxy URL " + shown(text) + ": " + parsed.error.message());
  }
  Proxy out;
  out.host = std::move(parsed.value.host);
  out.hostPort = std::move(parsed.value.hostPort);
  // "h" and "[::1]" name no port, "h:3128" and "[::1]:3128" do.
  std::size_t colon = out.hostPort.rfind(':');
  std::size_t bracket = out.hostPort.rfind(']');
  bool portGiven = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  out.port = portGiven ? parsed.value.port : 1080;
  if (!portGiven) out.hostPort += ":1080";
  if (std::size_t at = parts.authority.rfind('@'); at != std::string::npos) {
    std::string_view userInfo = std::string_view(parts.authority).substr(0, at);
    std::size_t separator = userInfo.find(':');
    std::string credentials = decoded(userInfo.substr(0, separator));
    credentials += ':';
    if (separator != std::string_view::npos) credentials += decoded(userInfo.substr(separator + 1));
    out.authorization = "Basic " + base64::encode(credentials);
  }
  return out;
}

Result<std::optional<Proxy>> choose(const Settings& settings, const url::HttpUrl& target) {
  const std::string& text = target.https ? settings.httpsProxy : settings.httpProxy;
  if (text.empty() || isLocal(target.host) || isExempt(settings.noProxy, target.host))
    return std::optional<Proxy>();
  Result<Proxy> parsed = parseProxyUrl(text);
  if (!parsed.ok()) return parsed.error;
  return std::optional<Proxy>(std::move(parsed.value));
}

}  // namespace proxy
