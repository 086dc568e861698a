// A small HTTP/1.1 client over plain TCP: one exchange (with its redirects) under one
// absolute deadline. No proxy is ever used and no cookies are kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace http {

struct Header {
  std::string name;  // sent exactly as spelled
  std::string value;
};

struct Request {
  std::string method;   // "POST", "GET", ...
  std::string url;      // http://host[:port]/path?query, IPv6 literals in brackets
  std::vector<Header> headers;
  std::string body;     // sent with Content-Length, never chunked
};

// Checks the method and URL. Errors describe the malformed part.
Result<Request> newRequest(std::string method, std::string url, std::string body);

// Sets a header, replacing any earlier header of the same (case-insensitive) name.
void setHeader(Request& request, std::string name, std::string value);

struct Options {
  std::chrono::milliseconds timeout{10000};  // one deadline for the whole exchange
  int maxRedirects = 10;                      // the Nth redirect reply fails the exchange
  std::string userAgent;                      // sent as User-Agent on every request
};

struct Response {
  int status = 0;
  std::string body;  // decoded (gzip) reply body: whole, or what arrived before a failure
  Error bodyError;   // why the body is partial (cut short, deadline, corrupt gzip); not fatal
};

// Sends the request, follows redirects, reads the final reply's whole body. The error is
// set only when no final status line and headers arrived; its text is the original
// method with only its first letter in capitals, a blank, the URL being requested when
// the exchange failed in double quotes, ": " and the cause, e.g.
// `Post "http://127.0.0.1:8080/v1/auth/login/device": connection refused`.
// Once headers have arrived, body problems land in Response::bodyError instead.
Result<Response> send(const Request& request, const Options& options);

}  // namespace http
