// One request on a connection, from its first byte to its answer: reads the head, judges
// its framing (a fault is refused alike on every path), decides the route, takes the body
// (kept for a login up to the limit, counted and dropped otherwise), and writes the answer's
// bytes. Every request ends in one access log line and one count in the metrics, answered or
// not. Knows nothing of sockets: the connection hands it the bytes received and sends what
// it writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_request_head.h"
#include "tools/device_login_server/access_log.h"
#include "tools/device_login_server/login_endpoint.h"
#include "tools/device_login_server/metrics.h"

namespace server {

// The largest request body taken; a login envelope is about 125 bytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024;
// How much of a body over that limit is read and discarded before the refusal is sent.
inline constexpr std::size_t kDrainBytes = std::size_t{16} * 1024 * 1024;

inline constexpr std::string_view kHealthPath = "/healthz";

// What every exchange of the server shares.
struct ExchangeServices {
  LoginEndpoint* endpoint = nullptr;
  AccessLog* log = nullptr;
  Metrics* metrics = nullptr;
  bool gzip = false;  // gzip replies for clients that accept it
};

class RequestExchange {
 public:
  // A request whose first byte came from `client` ("127.0.0.1:43210") just now.
  explicit RequestExchange(std::string client);

  // Takes what the request needs from the front of `input` (and erases it) and, once the
  // request can be answered, appends the reply to `out` and returns true. A client that
  // waits for "100 Continue" gets it in `out` too. `stopping`: the server stops, so the
  // reply ends the connection. `date`: the Date field's value.
  bool advance(std::string& input, std::string& out, const ExchangeServices& services,
               bool stopping, std::string_view date);

  // Whether the connection must end after the reply.
  bool closesConnection() const { return close_; }

  // The reply's body when it is the fixed reply, which the reply in `out` does not hold: it
  // is sent after it from where it lies. Empty otherwise.
  std::string_view fixedBody() const { return fixedBody_; }

  // Ends the request without an answer, for `reason` ("no answer: ...").
  void abandon(std::string reason);

  // Appends the request's log line to `logLines` (which the caller writes out soon) and
  // counts it in the metrics; once, at its end.
  void finish(const ExchangeServices& services, std::string& logLines);

 private:
  enum class Route { login, health, methodNotAllowed, notFound };
  enum class Stage { head, body, answered };

  bool readHead(std::string& input, std::string& out, bool stopping, std::string_view date);
  bool readBody(std::string& input, std::string& out, bool stopping, std::string_view date);
  void keep(std::string_view piece);
  Answer answerFor(const ExchangeServices& services) const;
  void send(const Answer& answer, std::string& out, bool stopping, std::string_view date);

  using Clock = std::chrono::steady_clock;
  Clock::time_point started_ = Clock::now();
  AccessRecord record_;
  Outcome outcome_ = Outcome::unanswered;
  Stage stage_ = Stage::head;
  std::string headText_;  // the head's bytes; head_ points into them
  http::RequestHead head_;
  Route route_ = Route::notFound;
  std::uint64_t remaining_ = 0;  // body bytes still to come under Content-Length
  http::ChunkedDecoder chunks_;
  std::string body_;
  std::uint64_t received_ = 0;  // body bytes received, kept or not
  bool tooLarge_ = false;       // the body outgrew kMaxBodyBytes and is being discarded
  bool close_ = false;
  // A HEAD request: its reply, a refusal too, has the head of the body but not the body.
  bool headRequest_ = false;
  std::string_view fixedBody_;
};

}  // namespace server
