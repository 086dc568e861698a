// A small HTTP/1.1 client: one exchange (with its redirects) under one absolute deadline.
// Plain TCP by default; https and proxies when Options::transport allows them (the
// environment's proxy variables change nothing unless the caller hands them in); HTTP/2
// when Options::http2 hands in a client for it (net/http2_exchange.h). No cookies are kept.
// Each request goes out on a new connection.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http2_exchange.h"
#include "net/transport.h"
#include "net/url.h"

namespace http {

struct Header {
  std::string name;  // sent exactly as spelled
  std::string value;
};

struct Request {
  std::string method;  // "POST", "GET", ...
  std::string url;     // http[s]://host[:port]/path?query, IPv6 literals in brackets
  std::vector<Header> headers;
  std::string body;  // sent with Content-Length, never chunked
};

// Checks the method and URL, whose scheme must be one of `accepted`. Errors describe the
// malformed part:
//   invalid method "P OST"
//   invalid URL "https://h/": unsupported protocol scheme "https"   (url::parseHttpUrl's
//   descriptions after the quoted URL)
Result<Request> newRequest(std::string method, std::string url, std::string body,
                           url::Schemes accepted = url::Schemes::http);

// Sets a header, replacing any earlier header of the same (case-insensitive) name.
void setHeader(Request& request, std::string name, std::string value);

// Where the time of one exchange went, every redirect's hops added up. Each stage is the
// time spent in it; a stage never reached stays zero.
struct Timings {
  std::chrono::nanoseconds resolve{0};    // name lookup
  std::chrono::nanoseconds connect{0};    // TCP connection
  std::chrono::nanoseconds tls{0};        // TLS handshake (https only)
  std::chrono::nanoseconds send{0};       // writing the request
  std::chrono::nanoseconds firstByte{0};  // from the request sent to the first reply byte
  std::chrono::nanoseconds body{0};       // from the first reply byte to the end of the reply
  std::chrono::nanoseconds total{0};      // the whole exchange, from the call to its end
};

// What an exchange records for a caller that asks (Options::trace); filled also when the
// exchange fails.
struct Trace {
  Timings timings;
  // The URLs that redirects led to, in order, as escapedForDisplay (net/url.h) shows them.
  std::vector<std::string> redirects;
  // The HTTP version of the last connection opened: "1.1" or "2"; empty when none was.
  std::string httpVersion;
};

struct Options {
  // One deadline for the whole exchange, counted from the call: connecting, sending, every
  // redirect, name resolution, the reply headers and the body. Zero or less (or above a
  // century): no deadline.
  std::chrono::milliseconds timeout{10000};
  // When `timeout` is what is left of a longer deadline: that deadline's limit, which the
  // "deadline exceeded (...)" text names. Zero: `timeout` itself.
  std::chrono::milliseconds shownTimeout{0};
  int maxRedirects = 10;  // the Nth redirect reply fails the exchange
  std::string userAgent;  // sent as User-Agent unless the request sets its own; empty: none
  // Which schemes may be requested (https loads the TLS module on first use), TLS
  // settings, proxies. The default: plain http, straight to every server.
  transport::Settings transport;
  // Whether hops speak HTTP/2, and the code that does (see net/http2_exchange.h). With
  // Http2Use::offered or required, https connections offer "h2" by ALPN.
  Http2 http2;

  // Observers, all optional. The wire view: each request head as sent (request line and
  // header lines with their CRLFs, the blank line included, no body), and each reply head
  // as received (see ReplyParser::headText(): lines ended by LF, interim replies' heads
  // too), hop by hop as they happen.
  std::function<void(std::string_view)> onRequestHead;
  std::function<void(std::string_view)> onReplyHead;
  Trace* trace = nullptr;  // stage timings and redirects, when set
};

struct Response {
  int status = 0;
  std::string body;  // decoded (gzip) reply body: whole, or what arrived before a failure
  Error bodyError;   // why the body is partial (cut short, deadline, corrupt gzip); not fatal
};

// Sends the request, follows redirects, reads the final reply's whole body.
//
// Each request is written in one piece, its lines in this fixed order:
//   <METHOD> <path?query> HTTP/1.1          (to an HTTP proxy: http://<host[:port]><path?query>)
//   Host: <host[:port] as in the URL>
//   User-Agent: <Options::userAgent>         (unless empty or set by the caller)
//   <the caller's headers, as spelled, in their order>
//   Referer: <previous URL>                  (follow-ups only; replaces the caller's; the URL
//                                             without user information and fragment, path
//                                             and query escaped as its request line was)
//   Proxy-Authorization: Basic <...>         (to an HTTP proxy whose URL holds credentials;
//                                             replaces the caller's)
//   Content-Length: <n>                      (a non-empty body, and always for POST/PUT/PATCH)
//   Accept-Encoding: gzip
// Caller headers named Host, Content-Length, Transfer-Encoding, Connection or
// Accept-Encoding are not sent: the client writes or governs those itself. Never chunked,
// no Expect, no Connection header: the client reads one reply per connection and closes it.
//
// 301, 302 and 303 are followed with GET and no body (HEAD stays HEAD); 307 and 308 with
// the same method and body. The Location is resolved against the current URL (RFC 3986
// section 5); it may lead from http to https and back when https is allowed. Leaving https
// for http, no Referer is sent. A redirect without a Location, and every other 3xx, is the
// final reply.
// "gzip" replies are decoded.
//
// Over HTTP/2 the request carries the same fields in the same order, with ":method",
// ":scheme", ":authority" (instead of Host) and ":path" before them and every name in lower
// case (http2RequestFields); the rules above hold for redirects, Referer, gzip and the
// reply's length (a stream that ends before its content-length is a body cut short).
//
// The error is set only when no final status line and headers arrived; its text is the
// original method with only its first letter in capitals, a blank, the URL being requested
// when the exchange failed in double quotes (http::quoted; a password in it shown as
// "***"; after a redirect in the escaped form of escapedForDisplay), ": " and the cause, e.g.
//   Post "http://127.0.0.1:8080/v1/auth/login/device": connect 127.0.0.1:8080: connection refused
// Causes: "connect <address>: <errno text>", "lookup <host>: no such host", "writing the
// request: <errno text>", "reading the reply: connection reset by peer", "deadline exceeded
// (10s) while <resolving <host> | connecting to <address> | sending the request |
// awaiting headers>", "invalid method ...", "invalid header field name|value ...", the
// reply parser's "malformed HTTP reply: ..." and "server closed the connection without
// replying", "stopped after 10 redirects" (the URL being the last Location exactly as received),
// "unsupported protocol scheme \"https\"" (the URL being the Location; https unless
// allowed), "invalid redirect Location \"...\": <why>", "out of memory"; over HTTP/2 also
// those of kind protocol: "the server did not pick HTTP/2 by ALPN (it chose \"http/1.1\")"
// (Http2Use::required), the HTTP/2 client's (net/h2/stream_exchange.h); with https and
// proxies also those of transport::Connector::open: "tls: ..." (certificates, handshake),
// "deadline exceeded (10s) while negotiating TLS with <host>", the proxy's refusals.
//
// Once headers have arrived, body problems land in Response::bodyError instead ("deadline
// exceeded (10s) while reading the body", "connection closed after 10 of 125 body bytes",
// "corrupt gzip data: ...", ...) and the body holds every byte read (and decoded) before.
// No size limit applies to the body. No exception escapes.
Result<Response> send(const Request& request, const Options& options);

// Why a connection that must speak HTTP/2 cannot: the protocol its server chose by ALPN
// instead (empty: none). Kind protocol: "the server did not pick HTTP/2 by ALPN (it chose
// \"http/1.1\")".
Error http2NotChosen(std::string_view chosen);

// Whether an error's message says the server does not speak HTTP/2: http2NotChosen's, or an
// HTTP/2 session's whose server answered its preface in HTTP/1.x.
bool deniesHttp2(std::string_view message);

// The bytes that send() writes for `request` as a first request (no Referer) to `target`,
// the URL it names, on its way by `route` (to an HTTP proxy: absolute form and the proxy's
// credentials): for callers that send requests over connections of their own.
std::string requestText(const Request& request, const url::HttpUrl& target, const Options& options,
                        const transport::Route& route = {});

// The fields that send() sends for `request` as a first request to `target` over HTTP/2:
// pseudo-header fields first, then the header fields in the order of requestText()'s lines,
// names in lower case.
std::vector<std::pair<std::string, std::string>> http2RequestFields(const Request& request,
                                                                    const url::HttpUrl& target,
                                                                    const Options& options);

}  // namespace http
