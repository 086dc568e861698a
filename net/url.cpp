#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"

namespace url {
namespace {

using ascii::hexValue;
using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHex;

// unreserved and sub-delims of RFC 3986: the characters of a reg-name besides "%".
bool isRegNameChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Bytes that may not stand unescaped in a request target (control bytes are refused
// earlier, so only these remain).
bool needsEscapeInTarget(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void appendForTarget(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (needsEscapeInTarget(byte)) {
      out += '%';
      out += ascii::upperHexDigit(byte >> 4);
      out += ascii::upperHexDigit(byte);
    } else {
      out += c;
    }
  }
}

// Checks that every "%" starts a two-digit hexadecimal escape.
Error checkEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return Error(ErrorKind::usage,
                   "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    }
    i += 2;
  }
  return Error();
}

std::string decodeEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Parses "[IPv6address]" or "[IPv6address%25zone]" (RFC 6874) into the text that name
// resolution takes: the address, and "%zone" when a zone is given.
Result<std::string> parseIpLiteral(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  std::string_view address = inner;
  std::string zone;
  if (std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
    address = inner.substr(0, percent);
    std::string_view zoneText = inner.substr(percent);
    if (zoneText.size() < 4 || zoneText.substr(0, 3) != "%25" || checkEscapes(zoneText.substr(3))) {
      return Error(ErrorKind::usage, "invalid IPv6 address \"" + std::string(literal) + "\"");
    }
    zone = '%';
    zone += decodeEscapes(zoneText.substr(3));
  }
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) {
    return Error(ErrorKind::usage, "invalid IPv6 address \"" + std::string(literal) + "\"");
  }
  return std::string(address) + zone;
}

}  // namespace

Reference split(std::string_view text) {
  Reference out;
  // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
  std::size_t schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
    out.scheme = text.substr(0, schemeEnd);
    text.remove_prefix(schemeEnd + 1);
  }
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    text.remove_prefix(2);
    std::size_t end = std::min(text.find_first_of("/?#"), text.size());
    out.hasAuthority = true;
    out.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  std::size_t pathEnd = std::min(text.find_first_of("?#"), text.size());
  out.path = text.substr(0, pathEnd);
  text.remove_prefix(pathEnd);
  if (!text.empty() && text[0] == '?') {
    std::size_t end = std::min(text.find('#'), text.size());
    out.hasQuery = true;
    out.query = text.substr(1, end - 1);
    text.remove_prefix(end);
  }
  if (!text.empty()) {  // starts with "#"
    out.hasFragment = true;
    out.fragment = text.substr(1);
  }
  return out;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string recompose(const Reference& r) {
  std::string out;
  out.reserve(r.scheme.size() + r.authority.size() + r.path.size() + r.query.size() +
              r.fragment.size() + 6);
  if (!r.scheme.empty()) {
    out += r.scheme;
    out += ':';
  }
  if (r.hasAuthority) {
    out += "//";
    out += r.authority;
  }
  out += r.path;
  if (r.hasQuery) {
    out += '?';
    out += r.query;
  }
  if (r.hasFragment) {
    out += '#';
    out += r.fragment;
  }
  return out;
}

std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto dropLastSegment = [&out] {
    std::size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {  // A
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {  // A, and B: "/./" becomes "/"
      in.remove_prefix(2);
    } else if (in == "/.") {  // B: the input becomes "/", which E then moves
      out += '/';
      break;
    } else if (in.starts_with("/../")) {  // C
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {  // C: the input becomes "/"
      dropLastSegment();
      out += '/';
      break;
    } else if (in == "." || in == "..") {  // D
      break;
    } else {  // E: move the first segment, with its leading "/" if any
      std::size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

namespace {

// The base's path with its last segment replaced by the relative `path` (the merge step).
std::string mergePaths(const Reference& base, const std::string& path) {
  if (base.hasAuthority && base.path.empty()) return "/" + path;
  std::size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

// The path and query of the target of a reference that has neither scheme nor authority.
void resolvePathAndQuery(const Reference& base, const Reference& r, Reference& t) {
  if (r.path.empty()) {
    t.path = base.path;
    t.hasQuery = r.hasQuery || base.hasQuery;
    t.query = r.hasQuery ? r.query : base.query;
    return;
  }
  t.path = removeDotSegments(r.path.front() == '/' ? r.path : mergePaths(base, r.path));
  t.hasQuery = r.hasQuery;
  t.query = r.query;
}

}  // namespace

std::string resolveReference(std::string_view baseText, std::string_view referenceText) {
  Reference base = split(baseText);
  Reference r = split(referenceText);
  Reference t;
  if (!r.scheme.empty() || r.hasAuthority) {
    t.scheme = r.scheme.empty() ? base.scheme : r.scheme;
    t.hasAuthority = r.hasAuthority;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
  } else {
    t.scheme = base.scheme;
    t.hasAuthority = base.hasAuthority;
    t.authority = base.authority;
    resolvePathAndQuery(base, r, t);
  }
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return recompose(t);
}

bool isAcceptedScheme(std::string_view scheme, Schemes accepted) {
  return ascii::equalsIgnoringCase(scheme, "http") ||
         (accepted == Schemes::httpAndHttps && ascii::equalsIgnoringCase(scheme, "https"));
}

namespace {

Error checkNoControlBytes(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return Error(ErrorKind::usage, "invalid control character in URL");
  }
  return Error();
}

// An absolute URL of an accepted scheme, with an authority.
Error checkSchemeAndAuthority(const Reference& r, Schemes accepted) {
  if (r.scheme.empty()) return Error(ErrorKind::usage, "missing protocol scheme");
  if (!isScheme(r.scheme))
    return Error(ErrorKind::usage, "invalid protocol scheme \"" + r.scheme + "\"");
  if (!isAcceptedScheme(r.scheme, accepted))
    return Error(ErrorKind::usage, "unsupported protocol scheme \"" + r.scheme + "\"");
  if (!r.hasAuthority) return Error(ErrorKind::usage, "missing host");
  return Error();
}

// The authority (without user information) as written: the host, and the port with its ":"
// when present.
struct HostAndPort {
  std::string_view host;
  std::string_view port;
};

// An authority that starts with an IPv6 literal "[...]"; `host` receives the address.
Result<HostAndPort> readBracketedHost(std::string_view authority, std::string& host) {
  std::size_t close = authority.find(']');
  if (close == std::string_view::npos) {
    return Error(ErrorKind::usage, "invalid IPv6 address \"" + std::string(authority) + "\"");
  }
  HostAndPort out{authority.substr(0, close + 1), authority.substr(close + 1)};
  if (!out.port.empty() && out.port.front() != ':') {
    return Error(ErrorKind::usage, "invalid port \"" + std::string(out.port) + "\"");
  }
  Result<std::string> address = parseIpLiteral(out.host);
  if (!address.ok()) return address.error;
  host = std::move(address.value);
  return out;
}

// An authority with a registered name or IPv4 address; `host` receives it, escapes decoded.
Result<HostAndPort> readNamedHost(std::string_view authority, std::string& host) {
  std::size_t colon = authority.find(':');
  HostAndPort out;
  out.host = authority.substr(0, colon == std::string_view::npos ? authority.size() : colon);
  out.port = authority.substr(out.host.size());
  if (out.host.empty()) return Error(ErrorKind::usage, "missing host");
  bool valid = std::all_of(out.host.begin(), out.host.end(),
                           [](char c) { return isRegNameChar(c) || c == '%'; });
  if (!valid || checkEscapes(out.host))
    return Error(ErrorKind::usage, "invalid host \"" + std::string(out.host) + "\"");
  host = decodeEscapes(out.host);
  return out;
}

// The number of a ":N" port text, from 1 to 65535.
Result<std::uint16_t> readPort(std::string_view portText) {
  Error invalid(ErrorKind::usage, "invalid port \"" + std::string(portText) + "\"");
  std::uint32_t port = 0;
  for (char c : portText.substr(1)) {
    if (!isDigit(c) || port > 65535) return invalid;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return invalid;
  return static_cast<std::uint16_t>(port);
}

// The request target: the path ("/" when empty) and "?query", escaped for a request line.
std::string requestTarget(const Reference& r) {
  std::string target;
  target.reserve(r.path.size() + r.query.size() + 2);
  if (r.path.empty()) {
    target = "/";
  } else {
    appendForTarget(target, r.path);
  }
  if (r.hasQuery) {
    target += '?';
    appendForTarget(target, r.query);
  }
  return target;
}

}  // namespace

Result<HttpUrl> parseHttpUrl(std::string_view text, Schemes accepted) {
  if (Error bad = checkNoControlBytes(text)) return bad;
  Reference r = split(text);
  if (Error bad = checkSchemeAndAuthority(r, accepted)) return bad;

  HttpUrl out;
  out.https = ascii::equalsIgnoringCase(r.scheme, "https");
  out.port = out.https ? 443 : 80;
  std::string_view authority = r.authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  Result<HostAndPort> parts = !authority.empty() && authority.front() == '['
                                  ? readBracketedHost(authority, out.host)
                                  : readNamedHost(authority, out.host);
  if (!parts.ok()) return parts.error;
  const HostAndPort& written = parts.value;
  if (written.port.size() > 1) {
    Result<std::uint16_t> port = readPort(written.port);
    if (!port.ok()) return port.error;
    out.port = port.value;
    out.hostPort = std::string(written.host) + std::string(written.port);
  } else {
    out.hostPort = std::string(written.host);  // no port, or an empty one
  }

  if (Error bad = checkEscapes(r.path)) return bad;
  out.target = requestTarget(r);
  return out;
}

std::string withoutPassword(std::string_view text) {
  Reference reference = split(text);
  if (!reference.hasAuthority) return std::string(text);
  std::size_t at = reference.authority.rfind('@');
  if (at == std::string::npos) return std::string(text);
  std::size_t colon = reference.authority.find(':');
  if (colon == std::string::npos || colon > at) return std::string(text);
  // The authority starts right after the first "//" (the split pattern's rule).
  std::size_t start = text.find("//") + 2;
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

std::string escapedForDisplay(std::string_view text) {
  Reference reference = split(withoutPassword(text));
  std::string path;
  appendForTarget(path, reference.path);
  reference.path = std::move(path);
  std::string query;
  appendForTarget(query, reference.query);
  reference.query = std::move(query);
  std::string fragment;
  appendForTarget(fragment, reference.fragment);
  reference.fragment = std::move(fragment);
  return recompose(reference);
}

}  // namespace url
