// The client's request half through the real binary: the bytes it sends, the redirects it
// follows, the exchanges that fail, and the environment it runs in (secret, proxies, pipes).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"

namespace {

using scripted::httpReply;
using scripted::ParsedRequest;
using scripted::parseRequest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kRefusal = R"({"code":401,"message":"denied"})";
constexpr std::string_view kRefusalLine = "[FAIL] 登录失败: code=401 message=denied\n";
constexpr std::string_view kRefusedCause = "connect 127.0.0.1:8080: connection refused";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::multiset<std::string> lowerNames(const ParsedRequest& request) {
  std::multiset<std::string> names;
  for (const std::string& name : request.names()) names.insert(lower(name));
  return names;
}

std::string only(const ParsedRequest& request, std::string_view name) {
  std::vector<std::string> values = request.values(name);
  EXPECT_EQ(values.size(), 1u) << name;
  return values.empty() ? "" : values.front();
}

// The three login headers with their names spelled exactly, and the client's own headers.
void expectLoginHeaders(const ParsedRequest& request) {
  std::vector<std::string> names = request.names();
  for (const char* name : {"Content-Type", "Login-Type", "X-App-Id"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name << " spelled exactly";
  }
  EXPECT_EQ(only(request, "Content-Type"), "application/json");
  EXPECT_EQ(only(request, "Login-Type"), "device");
  EXPECT_EQ(only(request, "X-App-Id"), "test-script");
  EXPECT_EQ(only(request, "Accept-Encoding"), "gzip");
  EXPECT_TRUE(only(request, "User-Agent").starts_with("test_device_login/"));
  EXPECT_GT(only(request, "User-Agent").size(), std::string_view("test_device_login/").size());
}

TEST(RequestTest, SendsTheSealedBodyItPrintsWithExactlyTheListedHeaders) {
  scripted::Server server({scripted::reply(httpReply(401, "Unauthorized", kRefusal))},
                          e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ParsedRequest request = parseRequest(requests[0]);

  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /v1/auth/login/device HTTP/1.1");
  EXPECT_EQ(lowerNames(request),
            (std::multiset<std::string>{"host", "user-agent", "content-length", "content-type",
                                        "login-type", "x-app-id", "accept-encoding"}));
  expectLoginHeaders(request);
  EXPECT_EQ(only(request, "Host"), "127.0.0.1:8080");
  EXPECT_EQ(only(request, "Content-Length"), "125");
  EXPECT_EQ(request.body.size(), 125u);
  EXPECT_TRUE(std::regex_match(
      request.body, std::regex(R"(\{"data":"[A-Za-z0-9+/]{86}==","time":"[0-9a-f]{16}"\})")))
      << request.body;

  EXPECT_EQ(run.out, e2e::expectedHead(request.body) + e2e::expectedReply(401, kRefusal) +
                         std::string(kRefusalLine));
}

TEST(RequestTest, TheSentEnvelopeOpensToTheLoginPayloadUnderTheNonceOfTheRunsClock) {
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  std::int64_t before = unixNanosNow();
  e2e::RunResult run = e2e::runClient();
  std::int64_t after = unixNanosNow();
  e2e::expectCleanEnd(run);
  ASSERT_EQ(server.requests().size(), 1u);

  Result<Envelope> envelope = readEnvelope(parseRequest(server.requests()[0]).body);
  ASSERT_TRUE(envelope.ok()) << envelope.error.message();
  Result<std::string> opened =
      aesDecrypt(envelope.value.Data, e2e::kTestSecret, envelope.value.Time);
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  EXPECT_EQ(opened.value, e2e::kPayload);
  EXPECT_EQ(opened.value.size(), 62u);

  std::int64_t sealedAt = static_cast<std::int64_t>(std::stoull(envelope.value.Time, nullptr, 16));
  EXPECT_LE(before, sealedAt);
  EXPECT_LE(sealedAt, after);
}

TEST(RequestTest, TwoRunsSendDifferentDataAndTime) {
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal)),
                           scripted::reply(httpReply(200, "OK", kRefusal))},
                          e2e::kClientPort);
  e2e::expectCleanEnd(e2e::runClient());
  e2e::expectCleanEnd(e2e::runClient());
  ASSERT_EQ(server.requests().size(), 2u);
  Result<Envelope> first = readEnvelope(parseRequest(server.requests()[0]).body);
  Result<Envelope> second = readEnvelope(parseRequest(server.requests()[1]).body);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value.Data, second.value.Data);
  EXPECT_NE(first.value.Time, second.value.Time);
}

// One redirect reply, then the final refusal.
struct RedirectCase {
  const char* name;
  int status;
  std::string location;
  std::string method;  // of the follow-up request
  std::string target;  // of the follow-up request
  std::string host;    // Host of the follow-up request
};

void PrintTo(const RedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, FollowsWithTheMethodBodyAndHeadersOfItsKind) {
  const RedirectCase& c = GetParam();
  scripted::Server server(
      {scripted::reply(httpReply(c.status, "Redirect", "", "Location: " + c.location + "\r\n")),
       scripted::reply(httpReply(200, "OK", kRefusal))},
      e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  ParsedRequest first = parseRequest(requests[0]);
  ParsedRequest follow = parseRequest(requests[1]);

  EXPECT_EQ(follow.method, c.method);
  EXPECT_EQ(follow.target, c.target);
  EXPECT_EQ(follow.version, "HTTP/1.1");
  expectLoginHeaders(follow);
  EXPECT_EQ(only(follow, "Host"), c.host);
  EXPECT_EQ(only(follow, "Referer"), e2e::kLoginUrl);
  std::multiset<std::string> names{"host",     "user-agent",      "content-type", "login-type",
                                   "x-app-id", "accept-encoding", "referer"};
  if (c.method == "POST") {
    names.insert("content-length");
    EXPECT_EQ(only(follow, "Content-Length"), "125");
    EXPECT_EQ(follow.body, first.body);
  } else {
    EXPECT_EQ(follow.body, "");
  }
  EXPECT_EQ(lowerNames(follow), names);
  EXPECT_EQ(run.out, e2e::expectedHead(first.body) + e2e::expectedReply(200, kRefusal) +
                         std::string(kRefusalLine));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RedirectTest,
    ::testing::Values(RedirectCase{"MovedPermanentlyAbsolutePath", 301, "/moved", "GET", "/moved",
                                   "127.0.0.1:8080"},
                      RedirectCase{"FoundAbsoluteUrl", 302, "http://127.0.0.1:8080/found?x=1",
                                   "GET", "/found?x=1", "127.0.0.1:8080"},
                      RedirectCase{"SeeOtherRelativePath", 303, "other", "GET",
                                   "/v1/auth/login/other", "127.0.0.1:8080"},
                      RedirectCase{"TemporaryQueryOnly", 307, "?again=1", "POST",
                                   "/v1/auth/login/device?again=1", "127.0.0.1:8080"},
                      RedirectCase{"TemporaryDotSegments", 307, "../up/./x", "POST",
                                   "/v1/auth/up/x", "127.0.0.1:8080"},
                      RedirectCase{"PermanentNetworkPath", 308, "//127.0.0.1:8080/permanent",
                                   "POST", "/permanent", "127.0.0.1:8080"},
                      RedirectCase{"PermanentOtherHostName", 308, "http://localhost:8080/elsewhere",
                                   "POST", "/elsewhere", "localhost:8080"}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) {
      return std::string(info.param.name);
    });

TEST(RedirectChainTest, RefererNamesThePreviousUrl) {
  scripted::Server server(
      {scripted::reply(httpReply(307, "Temporary Redirect", "", "Location: /a\r\n")),
       scripted::reply(httpReply(302, "Found", "", "Location: http://127.0.0.1:8080/b\r\n")),
       scripted::reply(httpReply(200, "OK", kRefusal))},
      e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  ParsedRequest second = parseRequest(requests[1]);
  ParsedRequest third = parseRequest(requests[2]);
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.target, "/a");
  EXPECT_EQ(only(second, "Referer"), e2e::kLoginUrl);
  EXPECT_EQ(third.method, "GET");
  EXPECT_EQ(third.target, "/b");
  EXPECT_EQ(only(third, "Referer"), "http://127.0.0.1:8080/a");
  EXPECT_TRUE(run.out.ends_with(e2e::expectedReply(200, kRefusal) + std::string(kRefusalLine)));
}

std::vector<scripted::Step> redirects(int count) {
  std::vector<scripted::Step> steps;
  for (int i = 1; i <= count; ++i) {
    steps.push_back(
        scripted::reply(httpReply(302, "Found", "", "Location: /r" + std::to_string(i) + "\r\n")));
  }
  return steps;
}

TEST(RedirectLimitTest, NineRedirectsAreFollowed) {
  std::vector<scripted::Step> steps = redirects(9);
  steps.push_back(scripted::reply(httpReply(200, "OK", kRefusal)));
  scripted::Server server(std::move(steps), e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_TRUE(run.out.ends_with(e2e::expectedReply(200, kRefusal) + std::string(kRefusalLine)));
}

TEST(RedirectLimitTest, TheTenthRedirectEndsTheRunNamingItsLocation) {
  std::vector<scripted::Step> steps = redirects(11);
  scripted::Server server(std::move(steps), e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  ASSERT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(parseRequest(server.requests()[9]).target, "/r9");
  std::string body = e2e::printedSealedBody(run.out);
  EXPECT_EQ(run.out,
            e2e::expectedHead(body) + e2e::requestFailed("/r10", "stopped after 10 redirects"));
}

TEST(RedirectTest, ARedirectWithoutLocationIsTheFinalReply) {
  constexpr std::string_view kBody = R"({"code":302,"message":"no location"})";
  scripted::Server server({scripted::reply(httpReply(302, "Found", kBody))}, e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  EXPECT_EQ(server.requests().size(), 1u);
  std::string body = e2e::printedSealedBody(run.out);
  EXPECT_EQ(run.out, e2e::expectedHead(body) + e2e::expectedReply(302, kBody) +
                         "[FAIL] 登录失败: code=302 message=no location\n");
}

TEST(RedirectTest, ALocationWithAnotherSchemeFailsNamingTheScheme) {
  scripted::Server server(
      {scripted::reply(httpReply(302, "Found", "", "Location: https://127.0.0.1:8443/x\r\n"))},
      e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  EXPECT_EQ(server.requests().size(), 1u);
  std::string body = e2e::printedSealedBody(run.out);
  std::string head = e2e::expectedHead(body);
  ASSERT_TRUE(run.out.starts_with(head));
  std::string line = run.out.substr(head.size());
  EXPECT_TRUE(line.starts_with(R"([ERROR] request failed: Post "https://127.0.0.1:8443/x": )"))
      << line;
  EXPECT_NE(line.find("\"https\""), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(line.ends_with("\n"));
}

TEST(FailedExchangeTest, NoServerListening) {
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string body = e2e::printedSealedBody(run.out);
  EXPECT_EQ(body.size(), 125u);
  EXPECT_EQ(run.out, e2e::expectedHead(body) + e2e::requestFailed(e2e::kLoginUrl, kRefusedCause));
}

TEST(FailedExchangeTest, AConnectionClosedWithoutAReply) {
  scripted::Server server({scripted::closeEarly()}, e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string body = e2e::printedSealedBody(run.out);
  std::string head = e2e::expectedHead(body);
  ASSERT_TRUE(run.out.starts_with(head));
  std::string line = run.out.substr(head.size());
  EXPECT_TRUE(line.starts_with(e2e::requestFailed(e2e::kLoginUrl, "").substr(0, 70))) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST(ConsoleTest, TheRequestLinesAreOnAPipeBeforeTheServerAnswers) {
  scripted::Server server({scripted::held(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  e2e::Process client(e2e::kClientPath, e2e::clientEnvironment());
  ASSERT_TRUE(server.waitForRequests(1, seconds(5)));
  std::string body = parseRequest(server.requests()[0]).body;
  std::string head = e2e::expectedHead(body);
  EXPECT_EQ(client.readStdoutUntil(head, seconds(5)), head);
  server.release();
  e2e::RunResult run = client.finish(seconds(15));
  e2e::expectCleanEnd(run);
  EXPECT_EQ(run.out, head + e2e::expectedReply(200, kRefusal) + std::string(kRefusalLine));
}

TEST(ConsoleTest, AClosedStandardOutputDoesNotStopOrBreakTheRun) {
  scripted::Server server({scripted::held(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  e2e::Process client(e2e::kClientPath, e2e::clientEnvironment());
  client.closeStdout();
  ASSERT_TRUE(server.waitForRequests(1, seconds(5)));
  server.release();
  e2e::RunResult run = client.finish(seconds(15));
  e2e::expectCleanEnd(run);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Proxy settings pointing at a port where nothing listens change nothing.
class ProxyTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ProxyTest, TheServerIsReachedDirectly) {
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  std::vector<std::string> env = e2e::clientEnvironment();
  for (const std::string& entry : GetParam()) env.push_back(entry);
  e2e::RunResult run = e2e::runClient(env);
  e2e::expectCleanEnd(run);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ParsedRequest request = parseRequest(requests[0]);
  EXPECT_EQ(request.target, e2e::kLoginTarget);
  EXPECT_EQ(run.out, e2e::expectedHead(request.body) + e2e::expectedReply(200, kRefusal) +
                         std::string(kRefusalLine));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyTest,
    ::testing::Values(std::vector<std::string>{"http_proxy=http://127.0.0.1:9"},
                      std::vector<std::string>{"HTTP_PROXY=http://127.0.0.1:9"},
                      std::vector<std::string>{"all_proxy=http://127.0.0.1:9"},
                      std::vector<std::string>{"ALL_PROXY=socks5://127.0.0.1:9"},
                      std::vector<std::string>{
                          "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                          "all_proxy=http://127.0.0.1:9", "ALL_PROXY=http://127.0.0.1:9",
                          "no_proxy=", "NO_PROXY="}));

// The secret comes from the environment or a file; without one the run makes no request.

TEST(SecretTest, WithoutASecretTheRunPrintsOneLineAndMakesNoRequest) {
  constexpr std::string_view kLine =
      "[ERROR] no shared secret: set DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE\n";
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  for (const std::vector<std::string>& env :
       {e2e::environment({}), e2e::environment({"DEVICE_LOGIN_SECRET="}),
        e2e::environment({"DEVICE_LOGIN_SECRET=", "DEVICE_LOGIN_SECRET_FILE="})}) {
    e2e::RunResult run = e2e::runClient(env);
    e2e::expectCleanEnd(run);
    EXPECT_EQ(run.out, kLine);
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(SecretTest, AnUnreadableSecretFileIsNamedNotTheRun) {
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  e2e::RunResult run =
      e2e::runClient(e2e::environment({"DEVICE_LOGIN_SECRET_FILE=/nonexistent/secret"}));
  e2e::expectCleanEnd(run);
  EXPECT_EQ(run.out,
            "[ERROR] no shared secret: DEVICE_LOGIN_SECRET is not set and the file named by "
            "DEVICE_LOGIN_SECRET_FILE cannot be read: No such file or directory\n");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(SecretTest, TheSecretFromAFileSealsTheRequest) {
  constexpr std::string_view kFileSecret = "file-secret-01234567";
  TempFile file(std::string(kFileSecret) + "\n");
  scripted::Server server({scripted::reply(httpReply(200, "OK", kRefusal))}, e2e::kClientPort);
  e2e::RunResult run =
      e2e::runClient(e2e::environment({"DEVICE_LOGIN_SECRET_FILE=" + file.path()}));
  e2e::expectCleanEnd(run);
  ASSERT_EQ(server.requests().size(), 1u);
  ParsedRequest request = parseRequest(server.requests()[0]);
  Result<Envelope> envelope = readEnvelope(request.body);
  ASSERT_TRUE(envelope.ok());
  Result<std::string> opened = aesDecrypt(envelope.value.Data, kFileSecret, envelope.value.Time);
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  EXPECT_EQ(opened.value, e2e::kPayload);
  EXPECT_EQ(run.out.find(kFileSecret), std::string::npos);
  EXPECT_EQ(run.out, e2e::expectedHead(request.body) + e2e::expectedReply(200, kRefusal) +
                         std::string(kRefusalLine));
}

}  // namespace
