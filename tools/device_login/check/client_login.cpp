#include "tools/device_login/check/client_login.h"

#include <utility>

#include "tools/device_login/check/evidence_text.h"

namespace check {

namespace {

constexpr std::size_t kMessageLimit = 160;
constexpr std::size_t kErrorLimit = 300;

}  // namespace

std::string ClientLogin::describe() const {
  if (!sent) return "not sent: the scenario's deadline passed before this request";
  std::string line;
  if (run.status) {
    line = "HTTP " + std::to_string(*run.status);
    if (run.code) {
      line += ", code=" + std::to_string(*run.code) +
              " message=" + quotedExcerpt(run.message.value_or(""), kMessageLimit);
    }
  }
  if (run.error) {
    if (!line.empty()) {
      line += ", ";
    } else if (shortened) {
      line = "no reply (server silent since " + silentSince + "): ";
    }
    line += printableExcerpt(run.error.message(), kErrorLimit);
  } else if (run.outcome == login::Outcome::ok) {
    line += ", token of " + std::to_string(run.token ? run.token->size() : 0) + " characters";
  }
  return line;
}

ClientLogin runClientLogin(CheckSession& session, std::string name, const Deadline& deadline) {
  ClientLogin attempt;
  attempt.name = std::move(name);
  std::optional<CheckSession::Wait> wait = session.waitFor(deadline);
  if (!wait) return attempt;
  attempt.sent = true;
  attempt.shortened = wait->shortened;
  attempt.silentSince = wait->silentSince;

  const Target& target = session.target();
  login::RunValues values;
  values.baseUrl = target.baseUrl;
  values.path = target.loginPath;
  values.identifier = target.identifier;
  values.deviceUserAgent = target.deviceUserAgent;
  values.loginType = target.loginType;
  values.appId = target.appId;
  values.extraHeaders = target.extraHeaders;
  values.transport = target.transport;
  values.http2 = target.http2;
  values.timeout = wait->timeout;
  if (!wait->shortened) values.shownTimeout = deadline.limit();
  values.httpUserAgent = target.userAgent;
  login::RunSettings settings;
  settings.rendering = login::Rendering::silent;
  attempt.run = login::runLogin(values, settings);
  if (!attempt.run.trace.httpVersion.empty())
    session.noteHttpVersion(attempt.run.trace.httpVersion);
  session.noteReply(attempt.answered(), attempt.run.error.kind() == ErrorKind::timeout,
                    attempt.name);
  return attempt;
}

}  // namespace check
