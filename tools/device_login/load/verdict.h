// How a load or merge run ends: its exit status, and the one line that names the likeliest
// cause when not one request ended ok.
#pragma once

#include <string>
#include <vector>

#include "tools/device_login/load/record.h"
#include "tools/device_login/load/threshold.h"

namespace device_login {

// Exit statuses of load and merge (kExitUsage, 64, is every subcommand's).
inline constexpr int kLoadNothingOk = 1;        // not one request ended ok
inline constexpr int kLoadCouldNotRun = 2;      // no run, or its results could not be written
inline constexpr int kLoadThresholdFailed = 3;  // a --threshold did not hold

// The likeliest cause when no request ended ok, from the outcomes, e.g.
//   every login was refused with code 401 ("bad envelope"): does the server share this secret?
//   every login was refused with code 400 ("header X-App-Id must be \"other\""): does the
//     server want another --app-id, --login-type or -H header?
//   no connection to the server (connect 127.0.0.1:8080: connection refused): is it there?
//   no tunnel through the proxy (proxy 10.0.0.1:3128 refused the tunnel to example.com:443:
//     407 Proxy Authentication Required): does it want credentials (user:password in the
//     proxy URL), or bar this server?
//   no connection through the proxy (proxy: connect 10.0.0.1:3128: connection refused): is
//     the proxy there, and is it an HTTP proxy?
std::string nothingOkCause(const LoadRecord& record);

// The status of a run that ended: kLoadNothingOk (and `cause` set) when no request ended ok
// (unless every request is unclassified: merged latencies without outcomes), else
// kLoadThresholdFailed when a threshold did not hold, else 0.
int runStatus(const LoadRecord& record, const std::vector<ThresholdVerdict>& verdicts,
              std::string& cause);

// The summary as JSON (summaryJson) with the thresholds' verdicts as member "thresholds" and
// `members` (",\"name\":value..." or empty) after it.
std::string summaryJsonWith(const LoadRecord& record, const std::vector<ThresholdVerdict>& verdicts,
                            const std::string& members);

}  // namespace device_login
