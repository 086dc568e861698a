#include "tools/device_login/check/request_cases.h"

#include <utility>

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

Outcome runCases(CheckSession& session, const Deadline& deadline, std::string_view scenario,
                 std::vector<RequestCase> cases) {
  std::vector<Exchange> sent;
  for (RequestCase& item : cases) {
    Exchange exchange = session.send(std::string(scenario), item.label, item.build(), deadline);
    session.keepRefusalCandidate(exchange);
    sent.push_back(std::move(exchange));
    if (sent.back().timedOut()) break;
  }

  const Exchange* firstMiss = nullptr;
  const RequestCase* firstMissCase = nullptr;
  std::size_t misses = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (cases[i].expectation.met(sent[i])) continue;
    if (misses++ == 0) {
      firstMiss = &sent[i];
      firstMissCase = &cases[i];
    }
  }
  std::size_t notSent = cases.size() - sent.size();

  if (firstMiss == nullptr && notSent == 0) {
    if (sent.size() == 1) return Outcome::kept(sent.front().describe());
    std::string evidence;
    for (const Exchange& exchange : sent) {
      if (!evidence.empty()) evidence += "; ";
      evidence += exchange.label + " " + briefReply(exchange.status, exchange.reading);
    }
    return Outcome::kept(std::move(evidence));
  }

  if (firstMiss == nullptr) {
    return Outcome::broken(std::to_string(notSent) + " of " + std::to_string(cases.size()) +
                           " not sent");
  }
  std::string evidence;
  if (!firstMiss->label.empty()) evidence = firstMiss->label + ": ";
  evidence += firstMiss->describe();
  evidence += " (expected " + std::string(firstMissCase->expectation.name) + ")";
  if (misses > 1) {
    evidence +=
        "; " + std::to_string(misses) + " of " + std::to_string(cases.size()) + " not as expected";
  }
  if (notSent > 0) evidence += "; " + std::to_string(notSent) + " not sent";
  return Outcome::broken(std::move(evidence));
}

}  // namespace check
