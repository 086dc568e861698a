#include "tools/device_login/load/outcome.h"

#include <numeric>

#include "scripts/envelope_key.h"
#include "scripts/test_device_login.h"
#include "text/number_text.h"

namespace device_login {
namespace {

constexpr std::array<std::string_view, kOutcomeCount> kNames = {
    "ok",  "refused",  "http_error", "bad_reply", "deadline", "connect",
    "tls", "protocol", "reset",      "too_large", "other"};

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  return kNames[static_cast<std::size_t>(outcome)];
}

bool outcomeFromName(std::string_view name, Outcome& outcome) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      outcome = static_cast<Outcome>(i);
      return true;
    }
  }
  return false;
}

Outcome outcomeOfError(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::timeout:
      return Outcome::deadline;
    case ErrorKind::connect:
    case ErrorKind::resolve:
    case ErrorKind::proxy:
      return Outcome::connect;
    case ErrorKind::tls:
      return Outcome::tls;
    case ErrorKind::protocol:
      return Outcome::protocol;
    default:
      return Outcome::other;
  }
}

Outcome classifyReply(int status, std::string_view body, const EnvelopeKey& key, std::int64_t& code,
                      std::string* message) {
  login::RunResult read = login::readReply(body, key);
  switch (read.outcome) {
    case login::Outcome::ok:
      return Outcome::ok;
    case login::Outcome::refused:
      code = read.code.value_or(0);
      if (message != nullptr) *message = read.message.value_or("");
      return Outcome::refused;
    default:
      // No login reply: an HTTP error page, or a reply the report cannot read.
      return status >= 400 && !read.code ? Outcome::httpError : Outcome::badReply;
  }
}

std::uint64_t OutcomeCounts::total() const {
  return std::accumulate(byOutcome.begin(), byOutcome.end(), std::uint64_t{0});
}

void OutcomeCounts::add(const OutcomeCounts& other) {
  for (std::size_t i = 0; i < kOutcomeCount; ++i) byOutcome[i] += other.byOutcome[i];
  for (const auto& [code, count] : other.refusedByCode) refusedByCode[code] += count;
  for (const auto& [status, count] : other.httpErrorByStatus) httpErrorByStatus[status] += count;
}

std::string writeOutcomeCounts(const OutcomeCounts& counts) {
  std::string out;
  auto item = [&out](std::string_view name, std::uint64_t count) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += std::to_string(count);
  };
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    if (counts.byOutcome[i] != 0) item(kNames[i], counts.byOutcome[i]);
  }
  for (const auto& [code, count] : counts.refusedByCode)
    item("refused:" + std::to_string(code), count);
  for (const auto& [status, count] : counts.httpErrorByStatus)
    item("http_error:" + std::to_string(status), count);
  return out;
}

bool readOutcomeCounts(std::string_view text, OutcomeCounts& counts) {
  OutcomeCounts read;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string_view item = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = item.substr(0, equals);
    std::uint64_t count = 0;
    if (!number_text::readWhole(item.substr(equals + 1), count)) return false;
    Outcome outcome{};
    if (name.starts_with("refused:")) {
      std::int64_t code = 0;
      if (!number_text::readWhole(name.substr(8), code)) return false;
      read.refusedByCode[code] += count;
    } else if (name.starts_with("http_error:")) {
      int status = 0;
      if (!number_text::readWhole(name.substr(11), status)) return false;
      read.httpErrorByStatus[status] += count;
    } else if (outcomeFromName(name, outcome)) {
      read.byOutcome[static_cast<std::size_t>(outcome)] += count;
    } else {
      return false;
    }
  }
  counts.add(read);
  return true;
}

}  // namespace device_login
