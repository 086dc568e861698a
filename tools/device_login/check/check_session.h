// One run of the check against one server: the target, the shared secret, the deadlines, and
// the refusals that earlier scenarios received, which a later one judges.
//
// Deadlines: each scenario has its own (10 s), and no scenario starts once the check's own
// limit (55 s) has passed, so that a whole check ends within a minute. Once a request has been
// left unanswered until its deadline, the server counts as silent and every later request
// waits at most 2 s, until the server answers again; a scenario stops sending after a request
// that got no reply in time. Against a server that never answers, the check takes about
// 10 s + 2 s for each later scenario that sends requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/deadline.h"
#include "net/http_client.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/reply_reading.h"
#include "tools/device_login/check/verdict.h"

namespace check {

struct Limits {
  std::chrono::milliseconds scenario{10000};     // each scenario's own deadline
  std::chrono::milliseconds whole{55000};        // no scenario starts after this
  std::chrono::milliseconds afterSilence{2000};  // a request's wait while the server is silent
  int certificateWarnDays = 21;  // an https server's certificate warns with fewer days left
};

// One request and what came back.
struct Exchange {
  std::string scenario;     // "M4"
  std::string label;        // "last block"; empty for a scenario's only request
  Error failure;            // why no reply arrived (or why the request was not sent)
  bool shortened = false;   // waited only Limits::afterSilence because the server was silent
  std::string silentSince;  // then: the request first left unanswered, e.g. "M1"
  int status = 0;
  std::vector<http::Header> headers;  // the final reply's header fields, in arrival order
  std::string body;
  Error bodyError;  // why the body is incomplete
  ReplyReading reading;
  std::chrono::nanoseconds elapsed{0};
  // Whether the server accepted a connection for the request, even when it then reset or
  // closed it: the connection was open, or its TLS handshake failed on the socket (a reset)
  // rather than on TLS itself. A refused handshake, like a refused connection, counts as none.
  bool connected = false;

  bool answered() const { return !failure; }
  bool accepted() const { return answered() && reading.form == ReplyReading::Form::accepted; }
  bool refused() const { return answered() && reading.form == ReplyReading::Form::refused; }
  bool timedOut() const { return failure.kind() == ErrorKind::timeout; }

  // "M4 last block", or "M3".
  std::string name() const;

  // One line: describeReply(...) with a note when the body is incomplete, or "no reply: <why>"
  // ("no reply within 2s (silent since M1): <why>" for a shortened wait).
  std::string describe() const;

  // What a reply was made of: `Content-Type application/json, body "<the first 120 bytes,
  // control bytes escaped>..."` ("no Content-Type" when it had none); empty without a reply.
  std::string contents() const;

  // describe(), then "; " and contents() for a reply.
  std::string evidence() const;
};

// The exchange as one request of its scenario's results.
SubCase subCase(const Exchange& exchange, std::string_view expected, bool asExpected);

class CheckSession {
 public:
  CheckSession(Target target, std::string secret, Limits limits = {});

  const Target& target() const { return target_; }
  const std::string& secret() const { return secret_; }
  const Limits& limits() const { return limits_; }

  // The deadline of a scenario that starts now: its own limit, or what is left of the check's
  // when that is shorter. Empty once the check's limit has passed.
  std::optional<Deadline> startScenario() const;

  // How long a request that starts now may wait: what is left of `deadline`, or at most
  // Limits::afterSilence while the server is silent. Empty when the deadline has passed.
  struct Wait {
    std::chrono::milliseconds timeout{0};
    bool shortened = false;
    std::string silentSince;  // when shortened: the request first left unanswered
  };
  std::optional<Wait> waitFor(const Deadline& deadline) const;

  // Records whether the request called `name` got a reply; one that waited until its deadline
  // without any makes the server silent, any reply ends the silence.
  void noteReply(bool answered, bool timedOut, const std::string& name);

  // Sends `request` within `deadline` and reads the reply. A request that could not be built,
  // or a deadline that has already passed, gives an exchange with that failure and sends
  // nothing.
  Exchange send(std::string scenario, std::string label, const Result<http::Request>& request,
                const Deadline& deadline);

  // The same, travelling with `transport` instead of the target's; with Redirects::notFollowed
  // a redirect ends the exchange with an error of kind redirect.
  enum class Redirects { followed, notFollowed };
  Exchange send(std::string scenario, std::string label, const Result<http::Request>& request,
                const Deadline& deadline, const transport::Settings& transport,
                Redirects redirects);

  // The HTTP version ("1.1", "2") of the first connection made to the server; empty before.
  const std::string& httpVersion() const { return httpVersion_; }
  void noteHttpVersion(const std::string& version) {
    if (httpVersion_.empty()) httpVersion_ = version;
  }

  // Whether the server left the last request unanswered until its deadline.
  bool silent() const { return !silentSince_.empty(); }

  // The replies to requests that must be refused, for the readability scenario.
  void keepRefusalCandidate(const Exchange& exchange);
  const std::vector<Exchange>& refusalCandidates() const { return refusalCandidates_; }

 private:
  Target target_;
  std::string secret_;
  Limits limits_;
  Deadline whole_;
  std::string silentSince_;
  std::string httpVersion_;
  std::vector<Exchange> refusalCandidates_;
};

}  // namespace check
