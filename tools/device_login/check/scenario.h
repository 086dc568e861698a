// The scenarios of the check: each drives the server through one rule and says whether the
// server kept it. MUST scenarios fail when the rule is broken, SHOULD scenarios (T1 to T3
// among them) warn, and the informational ones (T4, I1, I2) only report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.h"
#include "tools/device_login/check/check_session.h"
#include "tools/device_login/check/verdict.h"

namespace check {

// What a scenario found, with one line of evidence and the requests it sent.
struct Outcome {
  // skipped: the scenario could not judge (its control request was not accepted).
  enum class Kind { kept, broken, info, skipped };
  Kind kind = Kind::info;
  std::string evidence;
  std::vector<SubCase> cases;
  // Set when the server could not be reached at all (no name, no connection, no TLS session,
  // no way through the proxy): why, in one line. The check then has nothing to judge.
  std::string unreachable;

  static Outcome kept(std::string evidence) { return {Kind::kept, std::move(evidence), {}, {}}; }
  static Outcome broken(std::string evidence) {
    return {Kind::broken, std::move(evidence), {}, {}};
  }
  static Outcome info(std::string evidence) { return {Kind::info, std::move(evidence), {}, {}}; }
  static Outcome skipped(std::string evidence) {
    return {Kind::skipped, std::move(evidence), {}, {}};
  }
};

enum class Level { must, should, info };

struct Scenario {
  std::string_view id;
  std::string_view title;
  Level level;
  bool sendsRequests;  // false: it judges what earlier scenarios saw
  // A refusal proves a rule only when the correct request is accepted: a scenario that needs
  // a working login is skipped when M1 did not get one.
  bool needsLogin;
  Outcome (*run)(CheckSession& session, const Deadline& deadline);
};

// PASS for a kept rule; FAIL or WARN for a broken one by level; INFO for information; SKIP
// when the scenario could not judge.
Verdict verdictFor(Level level, Outcome::Kind kind);

// The scenarios in the order of the table.
const std::vector<Scenario>& allScenarios();

// The scenarios that apply to `target`: all but the TLS family (T1 to T4) for an http URL,
// and I2 (the HTTP version) only where one is chosen: https, or h2c with prior knowledge.
std::vector<Scenario> scenariosFor(const Target& target);

// Each scenario, by the rule it checks.
Outcome validLogin(CheckSession& session, const Deadline& deadline);            // M1
Outcome sealedReply(CheckSession& session, const Deadline& deadline);           // M2
Outcome wrongSecret(CheckSession& session, const Deadline& deadline);           // M3
Outcome tamperedCiphertext(CheckSession& session, const Deadline& deadline);    // M4
Outcome notAnEnvelope(CheckSession& session, const Deadline& deadline);         // M5
Outcome readableRefusals(CheckSession& session, const Deadline& deadline);      // M6
Outcome noPaddingOracle(CheckSession& session, const Deadline& deadline);       // M7
Outcome replay(CheckSession& session, const Deadline& deadline);                // S1
Outcome staleAndFutureNonces(CheckSession& session, const Deadline& deadline);  // S2
Outcome malformedNonceText(CheckSession& session, const Deadline& deadline);    // S3
Outcome headerChecks(CheckSession& session, const Deadline& deadline);          // S4
Outcome methodAndPath(CheckSession& session, const Deadline& deadline);         // S5
Outcome oversizedBody(CheckSession& session, const Deadline& deadline);         // S6
Outcome certificateValidity(CheckSession& session, const Deadline& deadline);   // T1
Outcome oldProtocolVersions(CheckSession& session, const Deadline& deadline);   // T2
Outcome plainHttpLogin(CheckSession& session, const Deadline& deadline);        // T3
Outcome http2ByAlpn(CheckSession& session, const Deadline& deadline);           // T4
Outcome latency(CheckSession& session, const Deadline& deadline);               // I1
Outcome httpVersion(CheckSession& session, const Deadline& deadline);           // I2

}  // namespace check
