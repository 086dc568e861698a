#include "tools/device_login/check/scenario.h"

namespace check {

Verdict verdictFor(Level level, Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::kept:
      return Verdict::pass;
    case Outcome::Kind::info:
      return Verdict::info;
    case Outcome::Kind::broken:
      break;
  }
  switch (level) {
    case Level::must:
      return Verdict::fail;
    case Level::should:
      return Verdict::warn;
    case Level::info:
      break;
  }
  return Verdict::info;
}

const std::vector<Scenario>& allScenarios() {
  static const std::vector<Scenario> scenarios = {
      {"M1", "valid login", Level::must, true, validLogin},
      {"M2", "sealed reply", Level::must, false, sealedReply},
      {"M3", "wrong secret", Level::must, true, wrongSecret},
      {"M4", "tampered ciphertext", Level::must, true, tamperedCiphertext},
      {"M5", "not an envelope", Level::must, true, notAnEnvelope},
      {"M6", "refusals are readable", Level::must, false, readableRefusals},
      {"S1", "replay", Level::should, true, replay},
      {"S2", "stale and future nonces", Level::should, true, staleAndFutureNonces},
      {"S3", "malformed nonce text", Level::should, true, malformedNonceText},
      {"S4", "headers", Level::should, true, headerChecks},
      {"S5", "method and path", Level::should, true, methodAndPath},
      {"S6", "oversized body", Level::should, true, oversizedBody},
      {"I1", "latency", Level::info, true, latency},
  };
  return scenarios;
}

}  // namespace check
