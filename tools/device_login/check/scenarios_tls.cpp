// The scenarios of an https server's TLS side: three rules it should keep, a certificate far
// from its end (T1), no handshake in TLS 1.0 or 1.1 (T2) and no logins over plain http on
// port 80 of the same host (T3); and which protocol it picks when the client offers h2 and
// http/1.1 by ALPN (T4), which is information only: a login endpoint may speak HTTP/1.1 alone.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/resolve.h"
#include "net/transport.h"
#include "net/url.h"
#include "tools/device_login/check/evidence_text.h"
#include "tools/device_login/check/login_request.h"
#include "tools/device_login/check/scenario.h"
#include "tools/device_login/check/time_left.h"

namespace check {

namespace {

constexpr std::uint16_t kPlainHttpPort = 80;

// What a bare handshake with the server found.
struct Handshake {
  std::string protocol;                  // "TLS1.3 (TLS1.3)-(ECDHE-X25519)-..."
  std::optional<std::int64_t> notAfter;  // the end of the certificate's validity
  std::string applicationProtocol;       // picked by ALPN: "h2", "http/1.1", or ""
};

// Connects to the server of the target as its requests do (fixed addresses, proxies) and
// completes a TLS handshake with `tls` instead of the target's own TLS settings.
Result<Handshake> handshakeWith(const Target& target, const tls::Settings& tls,
                                const Deadline& deadline) {
  Result<url::HttpUrl> server = url::parseHttpUrl(target.baseUrl, url::Schemes::httpAndHttps);
  if (!server.ok()) return server.error;
  transport::Settings settings = target.transport;
  settings.tls = tls;
  transport::Connector connector(settings);
  transport::StepTimes times;
  Result<transport::Connector::Opened> opened = connector.open(server.value, deadline, times);
  if (!opened.ok()) return opened.error;
  const tls::Session* session = opened.value.connection->tlsSession();
  if (session == nullptr) return Error(ErrorKind::tls, "tls: no TLS session");
  return Handshake{session->description(), session->peerNotAfter(), session->selectedProtocol()};
}

std::string utcText(std::int64_t seconds) {
  auto when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return "an unreadable date";
  }
  return text;
}

std::string failureText(const Error& error) {
  return printableExcerpt(error.message(), 300);
}

// The target's fixed addresses, with one for port 80 of its host when the user fixed the
// address of its https port only: the same host is the same address.
std::vector<resolve::Override> plainHttpOverrides(const Target& target,
                                                  const url::HttpUrl& server) {
  std::vector<resolve::Override> overrides = target.transport.overrides;
  std::string address = resolve::connectHost(overrides, server.host, kPlainHttpPort);
  std::string fixed = resolve::connectHost(overrides, server.host, server.port);
  if (address == server.host && fixed != server.host) {
    overrides.push_back({server.host, kPlainHttpPort, fixed});
  }
  return overrides;
}

// "http://<host>" for the host of an https base URL, its IPv6 literal in brackets.
std::string plainHttpBase(const url::HttpUrl& server) {
  bool ipv6 = server.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + server.host + "]" : server.host);
}

}  // namespace

Outcome certificateValidity(CheckSession& session, const Deadline& deadline) {
  Result<Handshake> handshake =
      handshakeWith(session.target(), session.target().transport.tls, deadline);
  if (!handshake.ok()) {
    return Outcome::skipped("no handshake: " + failureText(handshake.error));
  }
  if (!handshake.value.notAfter) {
    return Outcome::skipped("the server's certificate holds no readable end of validity");
  }
  std::int64_t notAfter = *handshake.value.notAfter;
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::int64_t secondsLeft = notAfter - now;
  int limit = session.limits().certificateWarnDays;
  std::string evidence = "valid until " + utcText(notAfter) + ", " + timeLeftText(secondsLeft) +
                         " (warning under " + std::to_string(limit) + ")";
  return wholeDaysLeft(secondsLeft) < limit ? Outcome::broken(evidence) : Outcome::kept(evidence);
}

Outcome oldProtocolVersions(CheckSession& session, const Deadline& deadline) {
  struct Old {
    tls::Settings::Versions versions;
    std::string_view name;
  };
  // Every version tried with its result, in the order tried: "TLS1.0: refused (...); TLS1.1:
  // handshake completed (...)"; each is also a case of its own.
  std::string tried;
  std::vector<SubCase> cases;
  bool completed = false;
  bool notOffered = false;
  for (Old old : {Old{tls::Settings::Versions::only1_0, "TLS1.0"},
                  Old{tls::Settings::Versions::only1_1, "TLS1.1"}}) {
    // Only the version is in question: the certificate was judged by the handshakes before.
    tls::Settings offer = session.target().transport.tls;
    offer.insecure = true;
    offer.caFile.clear();
    offer.versions = old.versions;
    Result<Handshake> handshake = handshakeWith(session.target(), offer, deadline);
    std::string result;
    if (handshake.ok()) {
      completed = true;
      result = "handshake completed (" + printableExcerpt(handshake.value.protocol, 200) + ")";
    } else if (handshake.error.kind() == ErrorKind::usage) {
      notOffered = true;
      result = failureText(handshake.error);
    } else {
      result = "refused (" + failureText(handshake.error) + ")";
    }
    tried += (tried.empty() ? "" : "; ") + std::string(old.name) + ": " + result;
    bool refused = !handshake.ok() && handshake.error.kind() != ErrorKind::usage;
    cases.push_back(SubCase{std::string(old.name), "a refused handshake", refused, result});
  }
  Outcome outcome = Outcome::kept(tried);
  if (completed) {
    outcome = Outcome::broken(tried);
  } else if (notOffered) {
    outcome = Outcome::skipped("cannot offer the old versions, so cannot tell: " + tried);
  }
  outcome.cases = std::move(cases);
  return outcome;
}

Outcome plainHttpLogin(CheckSession& session, const Deadline& deadline) {
  const Target& target = session.target();
  Result<url::HttpUrl> server = url::parseHttpUrl(target.baseUrl, url::Schemes::httpAndHttps);
  if (!server.ok()) return Outcome::skipped(failureText(server.error));
  Target plain = target;
  plain.baseUrl = plainHttpBase(server.value);
  plain.transport.overrides = plainHttpOverrides(target, server.value);
  Result<std::string> envelope = sealEnvelope(devicePayload(plain), session.secret());
  Result<http::Request> request =
      envelope.ok() ? loginRequest(plain, std::move(envelope.value)) : envelope.error;
  Exchange exchange = session.send("T3", "", request, deadline, plain.transport,
                                   CheckSession::Redirects::notFollowed);
  Outcome outcome = Outcome::info("");
  if (exchange.accepted()) {
    outcome = Outcome::broken("plain http issued a token: " + exchange.evidence());
  } else if (exchange.answered()) {
    outcome = Outcome::kept("plain http issued no token: " + exchange.evidence());
  } else if (exchange.failure.kind() == ErrorKind::redirect) {
    outcome = Outcome::kept("plain http redirects: " + failureText(exchange.failure));
  } else if (exchange.failure.kind() == ErrorKind::usage) {
    outcome = Outcome::skipped(exchange.describe());
  } else {
    outcome = Outcome::kept("nothing answers plain http on port 80: " + exchange.describe());
  }
  outcome.cases.push_back(subCase(exchange, "no token", outcome.kind != Outcome::Kind::broken));
  return outcome;
}

Outcome http2ByAlpn(CheckSession& session, const Deadline& deadline) {
  tls::Settings offer = session.target().transport.tls;
  offer.offerHttp2 = true;
  Result<Handshake> handshake = handshakeWith(session.target(), offer, deadline);
  if (!handshake.ok()) return Outcome::skipped("no handshake: " + failureText(handshake.error));
  const std::string& picked = handshake.value.applicationProtocol;
  if (picked == "h2") return Outcome::info("offered h2 and http/1.1, the server picked h2");
  return Outcome::info(
      "offered h2 and http/1.1, the server " +
      (picked.empty() ? std::string("picked neither") : "picked " + quotedExcerpt(picked, 40)) +
      ": it offers HTTP/1.1 only");
}

}  // namespace check
