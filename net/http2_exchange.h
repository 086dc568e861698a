// Where an HTTP/2 exchange plugs into the HTTP client (net/http_client.h). The client keeps
// everything that HTTP/2 shares with HTTP/1.1 (connections, redirects, the deadline, the
// request's header fields and their order); a Http2Client, which the caller hands in, turns
// one request into frames on an opened connection and the frames that come back into a
// reply. The implementation lives in a library of its own (net/h2/, on nghttp2), so that a
// program that never speaks HTTP/2 never links it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/deadline.h"
#include "net/http_reply.h"
#include "net/transport.h"

namespace http {

// When an exchange speaks HTTP/2.
enum class Http2Use {
  never,           // HTTP/1.1 only
  offered,         // https: offer "h2" by ALPN and use it when the server picks it; http: HTTP/1.1
  required,        // https: as offered, and a server that does not pick "h2" fails the exchange;
                   // http: HTTP/1.1
  priorKnowledge,  // http: HTTP/2 without upgrade (h2c); https: as required
};

// One request as HTTP/2 sends it: pseudo-header fields first (":method", ":scheme",
// ":authority", ":path"), then the header fields, names in lower case.
struct Http2Request {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool replyToHead = false;   // the method is HEAD: the reply has no body
  bool keepHeadText = false;  // keep the heads' text for headText() and requestHeadText()
};

// One request and its reply on a connection of its own. Errors are the exchange's causes,
// as the HTTP/1.1 exchange words them where HTTP/2 has the same concept ("deadline exceeded
// (10s) while awaiting headers", "server closed the connection without replying") and
// kind protocol for what HTTP/2 adds ("stream 1 reset by the server: PROTOCOL_ERROR").
class Http2Stream {
 public:
  virtual ~Http2Stream() = default;

  // Writes the connection preface and the request.
  virtual Error sendRequest(const Deadline& deadline) = 0;
  // Reads until the final reply's head is in.
  virtual Error readHead(const Deadline& deadline) = 0;
  // Reads the rest of the body; the error says why the body is partial.
  virtual Error readBody(const Deadline& deadline) = 0;

  virtual int status() const = 0;
  virtual const std::vector<ReplyField>& fields() const = 0;
  // The value of the first field named `name` (compared case-insensitively), or null.
  virtual const std::string* findField(std::string_view name) const = 0;
  virtual std::string& body() = 0;
  // With Http2Request::keepHeadText, for the wire view: the request's head and every reply
  // head so far (interim ones too), each opened by a line "HTTP/2 stream <id>", followed by
  // one line per field ("<name>: <value>", pseudo-header fields included) and a blank line.
  // Request lines end with CRLF, reply lines with LF, as HTTP/1.1's wire view has them.
  virtual const std::string& requestHeadText() const = 0;
  virtual const std::string& headText() const = 0;
  // Whether the server answered in HTTP/1.x instead (a server without h2c).
  virtual bool answeredHttp1() const = 0;
  // When the first frame of the reply arrived; unset before.
  virtual std::optional<std::chrono::steady_clock::time_point> firstByteAt() const = 0;
};

class Http2Client {
 public:
  virtual ~Http2Client() = default;
  // Starts the request on `connection`, which speaks HTTP/2 (chosen by ALPN or known);
  // nothing is sent before sendRequest().
  virtual Result<std::unique_ptr<Http2Stream>> start(
      std::unique_ptr<transport::Connection> connection, Http2Request request) const = 0;
};

struct Http2 {
  Http2Use use = Http2Use::never;
  const Http2Client* client = nullptr;  // required unless `use` is never
};

}  // namespace http
