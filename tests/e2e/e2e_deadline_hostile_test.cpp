// Hostile servers that make the run wait out its 10-second limit, through the real binary:
// a server that takes the request and never answers, and servers that answer one byte per
// second. Without the whole reply head by the limit the run ends with the request-failed
// line; with the head in time, the body bytes that arrived until the limit are printed and
// reported, and no error line of the exchange appears. Every run exits with status 0,
// writes nothing to standard error and is over within the limit plus one second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"

namespace {

using scripted::parseRequest;
using std::chrono::seconds;

constexpr seconds kLimitPlusOne{11};
constexpr seconds kOneByte{1};

const std::string kRefusal = R"({"code":401,"message":"denied"})";
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(kRefusal.size()) + "\r\n\r\n";
const std::string kAwaitingHeaders = "deadline exceeded (10s) while awaiting headers";

struct SlowCase {
  const char* name;
  scripted::Step step;
  // Non-empty: the request-failed line's cause. Empty: the head arrived in time, and the
  // printed raw reply is a part of kRefusal cut at the limit, followed by the report of a
  // cut-off JSON text (every proper prefix of kRefusal is one).
  std::string cause;
};

void PrintTo(const SlowCase& c, std::ostream* out) {
  *out << c.name;
}

class SlowServerTest : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowServerTest, EndsAtTheLimitWithTheOutcomeOfItsRow) {
  const SlowCase& c = GetParam();
  scripted::Server server({c.step}, e2e::kClientPort);
  e2e::RunResult run = e2e::runClient(e2e::clientEnvironment(), kLimitPlusOne);
  EXPECT_FALSE(run.timedOut) << "the run outlived the limit plus one second";
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(server.requests().size(), 1u);
  std::string head = e2e::expectedHead(parseRequest(server.requests()[0]).body);

  if (!c.cause.empty()) {
    EXPECT_EQ(run.out, head + e2e::requestFailed(e2e::kLoginUrl, c.cause));
    return;
  }
  std::string prefix = head + "HTTP Status: 200\n原始响应:   ";
  const std::string tail = "\n\n[ERROR] parse response: unexpected end of JSON input\n";
  ASSERT_TRUE(run.out.starts_with(prefix)) << run.out;
  ASSERT_TRUE(run.out.ends_with(tail)) << run.out;
  ASSERT_GE(run.out.size(), prefix.size() + tail.size()) << run.out;
  std::string body = run.out.substr(prefix.size(), run.out.size() - prefix.size() - tail.size());
  EXPECT_TRUE(kRefusal.starts_with(body)) << body;
  EXPECT_LT(body.size(), kRefusal.size()) << body;
  // Body bytes dripped after the head were read on until the limit.
  EXPECT_FALSE(body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SlowServerTest,
    ::testing::Values(
        SlowCase{"AcceptsAndNeverAnswers", scripted::silent(), kAwaitingHeaders},
        // The head alone is longer than ten bytes: it cannot be complete by the limit.
        SlowCase{"OneBytePerSecondFromTheFirstByte", scripted::drip(kHead + kRefusal, 0, kOneByte),
                 kAwaitingHeaders},
        // All but the last three bytes of the head at once: the head is complete after about
        // three seconds, then the body drips until the limit.
        SlowCase{"OneBytePerSecondHeadCompleteInTime",
                 scripted::drip(kHead + kRefusal, kHead.size() - 3, kOneByte), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
