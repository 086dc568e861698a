#include "tools/device_login/load/verdict.h"

#include <algorithm>

#include "net/http_client.h"
#include "text/quoting.h"
#include "tools/device_login/load/refusal_hint.h"

namespace device_login {
namespace {

// " (first error text)" when there is one.
std::string firstErrorOf(const LoadRecord& record) {
  return record.firstError.empty() ? "" : " (" + quoting::plain(record.firstError) + ")";
}

std::string refusalCause(const LoadRecord& record, std::uint64_t total) {
  const auto& codes = record.outcomes.refusedByCode;
  std::string what = record.outcomes[Outcome::refused] == total ? "every login" : "most logins";
  // The hint reads the first refusal's message beside the code most refusals had.
  auto most = std::ranges::max_element(
      codes, [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string hint = refusalHint(most == codes.end() ? 0 : most->first, record.firstRefusal);
  if (codes.size() == 1) {
    return what + " was refused with code " + std::to_string(codes.begin()->first) + " (" +
           quoting::quoted(record.firstRefusal) + "): " + hint;
  }
  return what + " were refused, with " + std::to_string(codes.size()) +
         " codes (the first: " + quoting::quoted(record.firstRefusal) + "): " + hint;
}

// No connection: to the server, or through the proxy (whose failures begin "proxy").
std::string connectCause(const LoadRecord& record) {
  const std::string& error = record.firstError;
  if (!error.starts_with("proxy"))
    return "no connection to the server" + firstErrorOf(record) + ": is it there?";
  if (error.find(" refused the tunnel to ") != std::string::npos) {
    return "no tunnel through the proxy" + firstErrorOf(record) +
           ": does it want credentials (user:password in the proxy URL), or bar this server?";
  }
  return "no connection through the proxy" + firstErrorOf(record) +
         ": is the proxy there, and is it an HTTP proxy?";
}

std::string httpErrorCause(const LoadRecord& record) {
  std::string statuses;
  for (const auto& [status, count] : record.outcomes.httpErrorByStatus) {
    statuses += (statuses.empty() ? "" : ", ") + std::to_string(status);
  }
  return "the server answered with HTTP errors (status " + statuses +
         ") instead of login replies: is the URL's path a device-login endpoint?";
}

}  // namespace

int runStatus(const LoadRecord& record, const std::vector<ThresholdVerdict>& verdicts,
              std::string& cause) {
  // Latencies without outcomes (merged from another tool's logs) say nothing of failure.
  bool onlyUnclassified = record.outcomes.total() == 0 && record.unclassified > 0;
  if (record.outcomes[Outcome::ok] == 0 && !onlyUnclassified) {
    cause = nothingOkCause(record);
    return kLoadNothingOk;
  }
  return allHeld(verdicts) ? 0 : kLoadThresholdFailed;
}

std::string summaryJsonWith(const LoadRecord& record, const std::vector<ThresholdVerdict>& verdicts,
                            const std::string& members) {
  std::string out = summaryJson(record);
  out.resize(out.size() - 2);  // the closing brace and its line feed
  return out + ",\"thresholds\":" + thresholdsJson(verdicts) + members + "}\n";
}

std::string nothingOkCause(const LoadRecord& record) {
  const std::uint64_t total = record.outcomes.total();
  if (total == 0) return "no request ended within the run";
  // The class that most requests ended in.
  std::size_t largest = 0;
  for (std::size_t i = 1; i < kOutcomeCount; ++i) {
    if (record.outcomes.byOutcome[i] > record.outcomes.byOutcome[largest]) largest = i;
  }
  switch (static_cast<Outcome>(largest)) {
    case Outcome::refused:
      return refusalCause(record, total);
    case Outcome::httpError:
      return httpErrorCause(record);
    case Outcome::badReply:
      return "no reply could be read as a login reply: does the server share this secret, and "
             "is the URL a device-login endpoint?";
    case Outcome::deadline:
      return "requests waited out their timeout" + firstErrorOf(record) + ": is the " +
             (record.firstError.find("proxy") != std::string::npos ? "proxy or the server"
                                                                   : "server") +
             " overloaded, or the timeout too short?";
    case Outcome::connect:
      return connectCause(record);
    case Outcome::tls:
      return "TLS failed" + firstErrorOf(record) + ": --cacert, or the server's certificate?";
    case Outcome::protocol:
      if (http::deniesHttp2(record.firstError)) {
        return "the server does not speak HTTP/2" + firstErrorOf(record) +
               ": leave out --http2-prior-knowledge or --http2 to speak HTTP/1.1";
      }
      return "the server broke HTTP" + firstErrorOf(record);
    case Outcome::reset:
      return "the server reset the requests' streams" + firstErrorOf(record) +
             ": does it log why (a proxy's limits, an upstream that failed)?";
    case Outcome::tooLarge:
      return "replies were larger than --max-body allows" + firstErrorOf(record) +
             ": is the URL a device-login endpoint?";
    default:
      return "requests failed" + firstErrorOf(record);
  }
}

}  // namespace device_login
