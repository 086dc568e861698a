// `device_login check` against a server that answers the first login (M1) and then accepts
// connections and never answers: M2 fails with the deadline that ended its wait, every later
// scenario sends one request (its control, or its first) that waits at most 2 s and is skipped
// (or warns, S5) with it, and the whole check ends by itself within its minute. A server silent
// from the start fails M1 alone: the rest needs a working login and is skipped
// (tests/e2e/e2e_check_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/check_servers.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"

namespace {

const std::string kProgram = std::string(DLT_BUILD_DIR) + "/device_login";

const std::string kSilent =
    "(server silent since M2): Post \"http://127.0.0.1:8080/v1/auth/login/device\": deadline "
    "exceeded (2s) while awaiting headers";

TEST(CheckAgainstASilentServer, EveryScenarioEndsWithItsDeadlineAndTheCheckWithinAMinute) {
  check_servers::LoginServer login(std::string(e2e::kTestSecret), check_servers::Fault::none);
  std::atomic<bool> answered{false};
  scripted::Server server(
      [&login, &answered](const scripted::ParsedRequest& request) {
        if (answered.exchange(true)) return scripted::silent();
        return login.answer(request);
      },
      e2e::kClientPort);
  e2e::Process check(kProgram, e2e::clientEnvironment(), {"check", "--strict"});
  e2e::RunResult run = check.finish(std::chrono::seconds(60));
  EXPECT_FALSE(run.timedOut) << "the check outlived its minute";
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "");
  auto noControl = [](const std::string& idAndTitle) {
    return idAndTitle + "SKIP    control: no reply " + kSilent +
           " (expected an accepted login; without one a refusal proves nothing)\n";
  };
  EXPECT_EQ(
      run.out,
      "check of http://127.0.0.1:8080/v1/auth/login/device\n"
      "\n"
      "id  title                    result  evidence\n"
      "M1  valid login              PASS    HTTP 200, code=200 message=\"ok\", token of 20 "
      "characters\n"
      "M2  sealed reply             FAIL    no reply: Post "
      "\"http://127.0.0.1:8080/v1/auth/login/device\": deadline exceeded (10s) while awaiting "
      "headers (expected an accepted login to examine)\n" +
          noControl("M3  wrong secret             ") + noControl("M4  tampered ciphertext      ") +
          noControl("M5  not an envelope          ") +
          "M6  refusals are readable    SKIP    nothing to read: every request of M3 to M5, M7 "
          "and S1 to S6 was accepted or got no reply\n" +
          noControl("M7  no padding oracle        ") +
          "S1  replay                   SKIP    first send: no reply " + kSilent +
          " (expected an accepted login, so that a replay can be told apart)\n" +
          noControl("S2  stale and future nonces  ") + noControl("S3  malformed nonce text     ") +
          noControl("S4  headers                  ") +
          "S5  method and path          WARN    GET /v1/auth/login/device: no reply (server silent "
          "since M2): Get \"http://127.0.0.1:8080/v1/auth/login/device\": deadline exceeded (2s) "
          "while awaiting headers (expected status 405); 1 not sent\n" +
          noControl("S6  oversized body           ") +
          "I1  latency                  INFO    1 logins of 20 (stopped: no reply in time), no "
          "reply; login 1: no reply (server silent since M2): request failed: Post "
          "\"http://127.0.0.1:8080/v1/auth/login/device\": deadline exceeded (2s) while awaiting "
          "headers\n"
          "\n"
          "1 passed, 1 failed, 1 warnings, 10 skipped\n");
  // M1, M2, then one request for each of the eleven later scenarios that send any.
  EXPECT_EQ(server.requests().size(), 13u);
}

}  // namespace
