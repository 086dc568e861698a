// Scenarios made of several requests that each expect a given answer: the requests are sent in
// turn, every reply is kept for the readability scenario, and the scenario holds when every
// reply is as expected.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/deadline.h"
#include "net/http_client.h"
#include "tools/device_login/check/check_session.h"
#include "tools/device_login/check/scenario.h"

namespace check {

// What a reply must be, and how the evidence names it ("a refusal", "status 405").
struct Expectation {
  std::string_view name;
  bool (*met)(const Exchange& exchange);
};

extern const Expectation kRefusal;       // a refusal (see ReplyReading)
extern const Expectation kRefusalOr4xx;  // a refusal, or any 4xx status
extern const Expectation kRefusalOr413;  // a refusal, or status 413
extern const Expectation kStatus404;
extern const Expectation kStatus405;

struct RequestCase {
  std::string label;  // "first block"; empty for a scenario's only request
  std::function<Result<http::Request>()> build;  // called just before sending
  Expectation expectation;
};

// Whether a scenario sends the correct login request (its control) before its faulty ones.
// A refusal proves a rule only when the same request without the fault is accepted at that
// time, not only once in M1 (a server may start refusing everything, for a rate limit or an
// outage, halfway through a check).
enum class Control { send, none };

// Sends the control of `scenario` and adds it to `cases`; when it is not accepted, the
// scenario's skipped outcome (see runCases), with `cases` as its list.
std::optional<Outcome> sendControl(CheckSession& session, const Deadline& deadline,
                                   std::string_view scenario, std::vector<SubCase>& cases);

// Sends the control (with Control::send), then the cases in order within `deadline`, and
// stops after a request that got no reply in time. A control that is not accepted ends the
// scenario as skipped: "control: <its evidence> (expected an accepted login; without one a
// refusal proves nothing)". Evidence otherwise (the control not named):
//   every case as expected, one case:  the reply, e.g. HTTP 401, code=401 message="..."
//   every case as expected, several:   "<label> HTTP 400 code=400; <label> HTTP 400 code=400"
//   otherwise: the first case that is not: "<label>: <the reply's evidence> (expected
//     <expectation>)", the evidence with Content-Type and body excerpt (Exchange::evidence),
//     then "; <k> of <n> not as expected" when more cases missed, and "; <m> not sent" for the
//     cases left after a request that got no reply.
// The outcome lists every case, the control first, sent or not, with its evidence.
Outcome runCases(CheckSession& session, const Deadline& deadline, std::string_view scenario,
                 Control control, const std::vector<RequestCase>& cases);

}  // namespace check
