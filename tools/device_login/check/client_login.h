// A valid login made by the client's own login run (scripts/test_device_login.h): the request
// that test_device_login sends, with a fresh nonce, read as the client reads the reply.
#pragma once

#include <string>

#include "net/deadline.h"
#include "scripts/test_device_login.h"
#include "tools/device_login/check/check_session.h"

namespace check {

struct ClientLogin {
  std::string name;        // "M1", "I1 login 3"
  bool sent = false;       // false when the deadline had passed before it
  bool shortened = false;  // waited only Limits::afterSilence
  std::string silentSince;
  login::RunResult run;

  bool answered() const { return run.status.has_value(); }
  // The client reported a token, and it is not empty.
  bool gotToken() const {
    return run.outcome == login::Outcome::ok && run.token && !run.token->empty();
  }

  // One line: `HTTP 200, code=200 message="ok", token of 32 characters`; the client's error
  // after the status (`HTTP 500, parse response: invalid character ...`); or, with no reply,
  // the client's error alone (`request failed: Post "...": connect ...`).
  std::string describe() const;
};

// Runs the client's login against the session's target within `deadline` (shortened while the
// server is silent), silently, and records whether it was answered.
ClientLogin runClientLogin(CheckSession& session, std::string name, const Deadline& deadline);

}  // namespace check
