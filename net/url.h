// URI references (RFC 3986): splitting, reference resolution with dot-segment removal,
// and parsing of the plain-HTTP URLs this client can request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace url {

// The five components of a URI reference, split as RFC 3986 appendix B does. A component
// that is absent differs from one that is present but empty ("http://h/p?" has an empty
// query, "http://h/p" none); the scheme is absent exactly when it is empty.
struct Reference {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Splits any text into components. Never fails: every string matches the split pattern.
Reference split(std::string_view text);

// True when `text` has the syntax of a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
// split() takes any text before the first ":" for one; a reference whose "scheme" fails this
// test is malformed ("ht tp://x", "127.0.0.1:8080/x").
bool isScheme(std::string_view text);

// Joins components back into text (RFC 3986 section 5.3).
std::string recompose(const Reference& reference);

// Removes "." and ".." segments from a path (RFC 3986 section 5.2.4). Linear time.
std::string removeDotSegments(std::string_view in);

// Resolves `reference` against `base` by the strict algorithm of RFC 3986 section 5.2.2
// (a reference with a scheme is taken as absolute, even when the scheme equals the
// base's). `base` should be an absolute URI; the result is recomposed text.
std::string resolveReference(std::string_view base, std::string_view reference);

// The schemes a caller can request.
enum class Schemes {
  http,          // plain HTTP only
  httpAndHttps,  // HTTP and HTTP over TLS
};

// A URL that this client can request: "http[s]://host[:port][/path][?query][#fragment]".
struct HttpUrl {
  bool https = false;
  std::string host;         // for name resolution: brackets removed, percent-escapes decoded
  std::uint16_t port = 80;  // 443 for https unless given
  std::string hostPort;     // for the Host header: the authority as written, without
                            // user information and without an empty port ("h:" gives "h")
  std::string target;       // request target: path ("/" when empty) and "?query"; bytes
                            // that may not appear in a request line are percent-encoded
};

// Parses an absolute URL of one of the `accepted` schemes (compared case-insensitively).
// The fragment and any user information are accepted and not used. One-line errors:
//   invalid control character in URL
//   missing protocol scheme
//   invalid protocol scheme "ht tp"       (see isScheme)
//   unsupported protocol scheme "https"  (any scheme not accepted, as written)
//   missing host
//   invalid host "..."
//   invalid IPv6 address "[...]"
//   invalid port ":..."
//   invalid URL escape "%zz"
Result<HttpUrl> parseHttpUrl(std::string_view text, Schemes accepted = Schemes::http);

// True when `scheme` (any case) is one of the `accepted` schemes.
bool isAcceptedScheme(std::string_view scheme, Schemes accepted);

// `text` with the password of its user information, when it has one, written as "***":
// "http://user:secret@h/x" gives "http://user:***@h/x". Everything else stays as it is.
std::string withoutPassword(std::string_view text);

// A URL as this client shows it: the password hidden as withoutPassword() does, and the
// bytes of path, query and fragment that may not stand in a request target
// percent-encoded as a request line writes them ("/a b/ü" gives "/a%20b/%C3%BC").
std::string escapedForDisplay(std::string_view text);

}  // namespace url
