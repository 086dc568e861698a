#include "tools/device_login/check/scenario.h"

#include "net/url.h"

namespace check {

Verdict verdictFor(Level level, Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::kept:
      return Verdict::pass;
    case Outcome::Kind::info:
      return Verdict::info;
    case Outcome::Kind::skipped:
      return Verdict::skip;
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
      {"M1", "valid login", Level::must, true, false, validLogin},
      {"M2", "sealed reply", Level::must, false, true, sealedReply},
      {"M3", "wrong secret", Level::must, true, true, wrongSecret},
      {"M4", "tampered ciphertext", Level::must, true, true, tamperedCiphertext},
      {"M5", "not an envelope", Level::must, true, true, notAnEnvelope},
      {"M6", "refusals are readable", Level::must, false, true, readableRefusals},
      {"M7", "no padding oracle", Level::must, true, true, noPaddingOracle},
      {"S1", "replay", Level::should, true, true, replay},
      {"S2", "stale and future nonces", Level::should, true, true, staleAndFutureNonces},
      {"S3", "malformed nonce text", Level::should, true, true, malformedNonceText},
      {"S4", "headers", Level::should, true, true, headerChecks},
      {"S5", "method and path", Level::should, true, true, methodAndPath},
      {"S6", "oversized body", Level::should, true, true, oversizedBody},
      {"T1", "certificate validity", Level::should, true, false, certificateValidity},
      {"T2", "no TLS 1.0 or 1.1", Level::should, true, false, oldProtocolVersions},
      {"T3", "no login over plain http", Level::should, true, true, plainHttpLogin},
      {"T4", "HTTP/2 offered by ALPN", Level::info, true, false, http2ByAlpn},
      {"I1", "latency", Level::info, true, true, latency},
      {"I2", "HTTP version", Level::info, false, false, httpVersion},
  };
  return scenarios;
}

std::vector<Scenario> scenariosFor(const Target& target) {
  Result<url::HttpUrl> base = url::parseHttpUrl(target.baseUrl, url::Schemes::httpAndHttps);
  bool https = base.ok() && base.value.https;
  std::vector<Scenario> chosen;
  for (const Scenario& scenario : allScenarios()) {
    if (scenario.id.starts_with("T") && !https) continue;
    // Over plain http only prior knowledge chooses HTTP/2: otherwise there is nothing to say.
    if (scenario.id == "I2" && !https && target.http2.use != http::Http2Use::priorKnowledge)
      continue;
    chosen.push_back(scenario);
  }
  return chosen;
}

}  // namespace check
