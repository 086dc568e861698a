// M6: every refusal that the other scenarios received can be read by a client: a JSON object
// with an integer code and a text message, under a status that is not 5xx. With no refusal to
// read (every such request accepted, unanswered or never sent) it is skipped.
#include <string>

#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

// Why a reply to a request that had to be refused is not a readable refusal; empty when it is.
std::string unreadableBecause(const Exchange& exchange) {
  if (exchange.reading.form == ReplyReading::Form::unreadable) return exchange.describe();
  if (exchange.status >= 500 && exchange.status <= 599) {
    return exchange.describe() + " (a refusal must not carry a 5xx status)";
  }
  return "";
}

}  // namespace

Outcome readableRefusals(CheckSession& session, const Deadline&) {
  std::size_t seen = 0;
  std::size_t unreadable = 0;
  std::string first;
  for (const Exchange& exchange : session.refusalCandidates()) {
    if (exchange.accepted()) continue;  // its own scenario reports it
    ++seen;
    std::string why = unreadableBecause(exchange);
    if (why.empty()) continue;
    if (unreadable++ == 0) first = exchange.name() + ": " + why;
  }
  if (seen == 0) {
    return Outcome::skipped(
        "nothing to read: every request of M3 to M5, M7 and S1 to S6 was accepted or got no reply");
  }
  if (unreadable == 0) {
    return Outcome::kept(std::to_string(seen) +
                         " refusals, each a JSON object with an integer code and a text message, "
                         "none with a 5xx status");
  }
  return Outcome::broken(std::to_string(unreadable) + " of " + std::to_string(seen) +
                         " refusals unreadable; first " + first);
}

}  // namespace check
