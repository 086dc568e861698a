// The 10-second limit of the exchange through the real binary: without the reply's headers
// by then the run ends with the request-failed line; with the headers in time, the body read
// until then is printed and reported, without an error line. Every run must be over within
// the limit plus one second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"

namespace {

using scripted::parseRequest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLimitPlusOne{11};

struct SilentCase {
  const char* name;
  scripted::Step step;
};

void PrintTo(const SilentCase& c, std::ostream* out) {
  *out << c.name;
}

class NoHeadersInTimeTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(NoHeadersInTimeTest, EndsWithTheRequestFailedLine) {
  scripted::Server server({GetParam().step}, e2e::kClientPort);
  e2e::RunResult run = e2e::runClient(e2e::clientEnvironment(), kLimitPlusOne);
  e2e::expectCleanEnd(run);
  ASSERT_EQ(server.requests().size(), 1u);
  std::string body = parseRequest(server.requests()[0]).body;
  EXPECT_EQ(run.out, e2e::expectedHead(body) +
                         e2e::requestFailed(e2e::kLoginUrl,
                                            "deadline exceeded (10s) while awaiting headers"));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NoHeadersInTimeTest,
    ::testing::Values(
        SilentCase{"SilentServer", scripted::silent()},
        // Header bytes keep coming, but the blank line that ends them does not arrive in time.
        SilentCase{"HeadersDripping",
                   scripted::drip("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'x'), 17,
                                  milliseconds(500))}),
    [](const auto& info) { return std::string(info.param.name); });

// Every proper prefix of this body is an incomplete JSON value.
const std::string kSlowBody = R"({"code":401,"message":")" + std::string(200, 'x') + R"("})";

TEST(BodyAtTheLimitTest, PrintsAndReportsThePartialBodyWithoutAnErrorLine) {
  constexpr std::size_t kFirstBodyBytes = 12;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(kSlowBody.size()) + "\r\n\r\n";
  scripted::Server server(
      {scripted::drip(head + kSlowBody, head.size() + kFirstBodyBytes, seconds(1))},
      e2e::kClientPort);
  e2e::RunResult run = e2e::runClient(e2e::clientEnvironment(), kLimitPlusOne);
  e2e::expectCleanEnd(run);
  ASSERT_EQ(server.requests().size(), 1u);
  std::string prefix =
      e2e::expectedHead(parseRequest(server.requests()[0]).body) + "HTTP Status: 200\n原始响应:   ";
  ASSERT_TRUE(run.out.starts_with(prefix)) << run.out;
  constexpr std::string_view kTail = "\n\n[ERROR] parse response: unexpected end of JSON input\n";
  ASSERT_TRUE(run.out.ends_with(kTail)) << run.out;
  std::string printedBody =
      run.out.substr(prefix.size(), run.out.size() - prefix.size() - kTail.size());
  EXPECT_TRUE(kSlowBody.starts_with(printedBody)) << printedBody;
  // The body was read on after the first bytes, while the drip went on.
  EXPECT_GT(printedBody.size(), kFirstBodyBytes) << printedBody;
  EXPECT_LT(printedBody.size(), kSlowBody.size()) << printedBody;
}

}  // namespace
