#include "tools/device_login/check/request_cases.h"

#include <optional>
#include <utility>

#include "tools/device_login/check/login_request.h"

namespace check {

const Expectation kRefusal{"a refusal", [](const Exchange& e) { return e.refused(); }};
const Expectation kRefusalOr4xx{"a refusal or a 4xx status", [](const Exchange& e) {
                                  return e.refused() ||
                                         (e.answered() && e.status >= 400 && e.status < 500);
                                }};
const Expectation kRefusalOr413{"a refusal or status 413", [](const Exchange& e) {
                                  return e.refused() || (e.answered() && e.status == 413);
                                }};
const Expectation kStatus404{"status 404",
                             [](const Exchange& e) { return e.answered() && e.status == 404; }};
const Expectation kStatus405{"status 405",
                             [](const Exchange& e) { return e.answered() && e.status == 405; }};

namespace {

// The correct login request, sealed now.
Result<http::Request> controlRequest(const CheckSession& session) {
  Result<std::string> body = sealEnvelope(devicePayload(session.target()), session.secret());
  if (!body.ok()) return body.error;
  return loginRequest(session.target(), std::move(body.value));
}

// The outcome of `cases` from the replies to the first of them (`sent`), after the control's
// entry in `subCases`.
Outcome judgeCases(std::string_view scenario, const std::vector<RequestCase>& cases,
                   const std::vector<Exchange>& sent, std::vector<SubCase> subCases) {
  const Exchange* firstMiss = nullptr;
  const RequestCase* firstMissCase = nullptr;
  std::size_t misses = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bool met = cases[i].expectation.met(sent[i]);
    subCases.push_back(subCase(sent[i], cases[i].expectation.name, met));
    if (met) continue;
    if (misses++ == 0) {
      firstMiss = &sent[i];
      firstMissCase = &cases[i];
    }
  }
  std::size_t notSent = cases.size() - sent.size();
  for (std::size_t i = sent.size(); i < cases.size(); ++i) {
    subCases.push_back({cases[i].label.empty() ? std::string(scenario) : cases[i].label,
                        std::string(cases[i].expectation.name), false,
                        "not sent: an earlier request got no reply in time"});
  }
  auto withCases = [&subCases](Outcome outcome) {
    outcome.cases = std::move(subCases);
    return outcome;
  };

  if (firstMiss == nullptr && notSent == 0) {
    if (sent.size() == 1) return withCases(Outcome::kept(sent.front().describe()));
    std::string evidence;
    for (const Exchange& exchange : sent) {
      if (!evidence.empty()) evidence += "; ";
      evidence += exchange.label + " " + briefReply(exchange.status, exchange.reading);
    }
    return withCases(Outcome::kept(std::move(evidence)));
  }

  if (firstMiss == nullptr) {
    return withCases(Outcome::broken(std::to_string(notSent) + " of " +
                                     std::to_string(cases.size()) + " not sent"));
  }
  std::string evidence;
  if (!firstMiss->label.empty()) evidence = firstMiss->label + ": ";
  evidence += firstMiss->evidence();
  evidence += " (expected " + std::string(firstMissCase->expectation.name) + ")";
  if (misses > 1) {
    evidence +=
        "; " + std::to_string(misses) + " of " + std::to_string(cases.size()) + " not as expected";
  }
  if (notSent > 0) evidence += "; " + std::to_string(notSent) + " not sent";
  return withCases(Outcome::broken(std::move(evidence)));
}

}  // namespace

std::optional<Outcome> sendControl(CheckSession& session, const Deadline& deadline,
                                   std::string_view scenario, std::vector<SubCase>& cases) {
  Exchange control =
      session.send(std::string(scenario), "control", controlRequest(session), deadline);
  cases.push_back(subCase(control, "an accepted login", control.accepted()));
  if (control.accepted()) return std::nullopt;
  Outcome outcome =
      Outcome::skipped("control: " + control.evidence() +
                       " (expected an accepted login; without one a refusal proves nothing)");
  outcome.cases = cases;
  return outcome;
}

Outcome runCases(CheckSession& session, const Deadline& deadline, std::string_view scenario,
                 Control control, const std::vector<RequestCase>& cases) {
  std::vector<SubCase> subCases;
  if (control == Control::send) {
    if (std::optional<Outcome> skipped = sendControl(session, deadline, scenario, subCases)) {
      return std::move(*skipped);
    }
  }
  std::vector<Exchange> sent;
  for (const RequestCase& item : cases) {
    Exchange exchange = session.send(std::string(scenario), item.label, item.build(), deadline);
    session.keepRefusalCandidate(exchange);
    sent.push_back(std::move(exchange));
    if (sent.back().timedOut()) break;
  }

  return judgeCases(scenario, cases, sent, std::move(subCases));
}

}  // namespace check
