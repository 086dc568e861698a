// What became of one request under load, in the classes the login report tells apart, and
// counts of them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

class EnvelopeKey;

namespace device_login {

enum class Outcome {
  ok,         // a token was obtained (a sealed reply opened first)
  refused,    // the reply's code was not 200
  httpError,  // an HTTP error status whose body is no login reply
  badReply,   // a reply the report cannot read: not JSON, data that does not open, ...
  deadline,   // no complete reply within the time limit
  connect,    // no connection to the server
  tls,        // TLS handshake or record failure
  protocol,   // the server broke HTTP: malformed reply, closed or reset connection
  reset,      // HTTP/2: the server reset the request's stream (RST_STREAM)
  tooLarge,   // the reply's body (decoded) was larger than the run allows
  other,      // anything else (a request that could not be sealed, out of memory)
};
inline constexpr std::size_t kOutcomeCount = 11;

// "ok", "refused", "http_error", "bad_reply", "deadline", "connect", "tls", "protocol",
// "reset", "too_large", "other": the names summaries and logs use.
std::string_view outcomeName(Outcome outcome);
// The outcome of a name; false for an unknown name.
bool outcomeFromName(std::string_view name, Outcome& outcome);

// The outcome of a transport failure, by its kind (a timeout is a deadline).
Outcome outcomeOfError(ErrorKind kind);

// The reply read as the login report reads it: OuterResponse, then the code, then the data
// (opened when sealed, under `key`), then the token. `code` is set for a refusal, and
// `message` (when given) to the refusal's message.
Outcome classifyReply(int status, std::string_view body, const EnvelopeKey& key, std::int64_t& code,
                      std::string* message = nullptr);

struct OutcomeCounts {
  std::array<std::uint64_t, kOutcomeCount> byOutcome{};
  std::map<std::int64_t, std::uint64_t> refusedByCode;
  std::map<int, std::uint64_t> httpErrorByStatus;

  std::uint64_t operator[](Outcome outcome) const {
    return byOutcome[static_cast<std::size_t>(outcome)];
  }
  std::uint64_t total() const;
  std::uint64_t failures() const { return total() - (*this)[Outcome::ok]; }
  void add(const OutcomeCounts& other);
  bool operator==(const OutcomeCounts& other) const = default;
};

// One line of counts, for a log comment: "ok=500 refused=2 refused:401=2 http_error:500=1";
// classes without a count are left out. readOutcomeCounts reads it back (false for text it
// does not know, which leaves `counts` unchanged).
std::string writeOutcomeCounts(const OutcomeCounts& counts);
bool readOutcomeCounts(std::string_view text, OutcomeCounts& counts);

}  // namespace device_login
