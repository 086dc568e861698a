// device_login login through the real binaries: its report is test_device_login's, byte for
// byte, for the same replies; its exit status and JSON object for each outcome; the wire view
// (-v), the stage timings (--timing) and its usage errors.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"

namespace {

using scripted::httpReply;

const std::string kDeviceLoginPath = std::string(DLT_BUILD_DIR) + "/device_login";
constexpr std::string_view kNonce = "18d2e5a0b1c2d3e4";

e2e::RunResult runDeviceLogin(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = e2e::clientEnvironment()) {
  std::vector<std::string> all = {"login"};
  all.insert(all.end(), args.begin(), args.end());
  e2e::Process process(kDeviceLoginPath, env, all);
  return process.finish(std::chrono::seconds(15));
}

// The envelope text of `plaintext` sealed under the test secret.
std::string sealed(std::string_view plaintext) {
  Result<Sealed> result = aesEncryptWithNonce(plaintext, e2e::kTestSecret, kNonce);
  EXPECT_TRUE(result.ok());
  return writeEnvelope(Envelope{result.value.data, result.value.nonce});
}

std::string okReply(std::string_view body) {
  return httpReply(200, "OK", body);
}

std::string redirect(int status, std::string_view location) {
  return httpReply(status, "Moved", "", "Location: " + std::string(location) + "\r\n");
}

// The report with its sealed request body (which differs from run to run) replaced by "<sealed>".
std::string withoutSealedBody(std::string out) {
  std::string body = e2e::printedSealedBody(out);
  if (!body.empty()) out.replace(out.find(body), body.size(), "<sealed>");
  return out;
}

// The JSON object with its timings_ms member's numbers checked and then written as "{...}".
std::string withCheckedTimings(const std::string& json) {
  static const std::regex kTimings(
      R"("timings_ms":\{"resolve":\d+\.\d{3},"connect":\d+\.\d{3},"tls":\d+\.\d{3},)"
      R"("send":\d+\.\d{3},"first_byte":\d+\.\d{3},"body":\d+\.\d{3},"total":\d+\.\d{3}\})");
  return std::regex_replace(json, kTimings, R"("timings_ms":{...})");
}

struct OutcomeCase {
  std::string name;
  std::vector<scripted::Step> steps;  // the server's script for one run; none: no server
  int exitStatus;                     // device_login's
  std::string json;                   // its --json object, timings as {...}
};

std::vector<OutcomeCase> outcomeCases() {
  const std::string redirects =
      R"("http_version":"1.1","redirects":["http://127.0.0.1:8080/r1","http://127.0.0.1:8080/r2"],)";
  std::vector<scripted::Step> tenRedirects;
  for (int i = 1; i <= 10; ++i) {
    tenRedirects.push_back(scripted::reply(redirect(302, "/hop/" + std::to_string(i))));
  }
  std::string tenth = R"("http_version":"1.1","redirects":[)";
  for (int i = 1; i <= 9; ++i) {
    tenth += (i > 1 ? "," : "") + std::string(R"("http://127.0.0.1:8080/hop/)") +
             std::to_string(i) + "\"";
  }
  tenth += "],";
  return {
      {"SealedToken",
       {scripted::reply(okReply(R"({"code":200,"message":"ok","data":)" +
                                sealed(R"({"token":"tok-1"})") + "}"))},
       0,
       R"({"outcome":"ok","status":200,"code":200,"message":"ok","token":"tok-1",)"
       R"("http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"UnsealedToken",
       {scripted::reply(okReply(R"({"code":200,"message":"","data":{"token":"tok-2","time":1}})"))},
       0,
       R"({"outcome":"ok","status":200,"code":200,"message":"","token":"tok-2",)"
       R"("http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"Refusal",
       {scripted::reply(httpReply(401, "Unauthorized", R"({"code":401,"message":"denied"})"))},
       1,
       R"({"outcome":"refused","status":401,"code":401,"message":"denied",)"
       R"("http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"ParseError",
       {scripted::reply(httpReply(502, "Bad Gateway", "<html>"))},
       2,
       R"({"outcome":"error","status":502,)"
       R"("error":"parse response: invalid character '\u003c' looking for beginning of value",)"
       R"("error_kind":"json","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"EmptyBody",
       {scripted::reply(okReply(""))},
       2,
       R"({"outcome":"error","status":200,"error":"parse response: unexpected end of JSON input",)"
       R"("error_kind":"json","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"DecryptError",
       {scripted::reply(
           okReply(R"({"code":200,"message":"ok","data":{"data":"YWJj","time":"1"}})"))},
       2,
       R"({"outcome":"error","status":200,"code":200,"message":"ok",)"
       R"("error":"decrypt response: ciphertext is not a multiple of the block size",)"
       R"("error_kind":"crypto","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"DecryptedNotJson",
       {scripted::reply(okReply(R"({"code":200,"message":"ok","data":)" + sealed("{") + "}"))},
       2,
       R"({"outcome":"error","status":200,"code":200,"message":"ok",)"
       R"("error":"parse decrypted: unexpected end of JSON input",)"
       R"("error_kind":"json","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"UnsealedWithoutToken",
       {scripted::reply(okReply(R"({"code":200,"message":"ok","data":"plain"})"))},
       2,
       R"({"outcome":"error","status":200,"code":200,"message":"ok",)"
       R"("error":"unsealed reply data without a token: cannot read JSON string into an object record",)"
       R"("error_kind":"json","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"UnsealedEmptyToken",
       {scripted::reply(okReply(R"({"code":200,"message":"ok","data":{"token":"","time":1}})"))},
       2,
       R"({"outcome":"error","status":200,"code":200,"message":"ok",)"
       R"("error":"unsealed reply data without a token: empty token",)"
       R"("error_kind":"protocol","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"NoServer",
       {},
       2,
       R"({"outcome":"error","error":"request failed: Post \"http://127.0.0.1:8080/v1/auth/)"
       R"(login/device\": connect 127.0.0.1:8080: connection refused","error_kind":"connect",)"
       R"("redirects":[],"timings_ms":{...}})"},
      {"ClosedWithoutReply",
       {scripted::closeEarly()},
       2,
       R"({"outcome":"error","error":"request failed: Post \"http://127.0.0.1:8080/v1/auth/)"
       R"(login/device\": server closed the connection without replying",)"
       R"("error_kind":"protocol","http_version":"1.1","redirects":[],"timings_ms":{...}})"},
      {"RedirectChain",
       {scripted::reply(redirect(302, "/r1")), scripted::reply(redirect(307, "/r2")),
        scripted::reply(
            okReply(R"({"code":200,"message":"ok","data":)" + sealed(R"({"token":"t3"})") + "}"))},
       0,
       R"({"outcome":"ok","status":200,"code":200,"message":"ok","token":"t3",)" + redirects +
           R"("timings_ms":{...}})"},
      {"TenthRedirect", tenRedirects, 2,
       R"({"outcome":"error","error":"request failed: Post \"/hop/10\": stopped after 10 )"
       R"(redirects","error_kind":"redirect",)" +
           tenth + R"("timings_ms":{...}})"},
  };
}

class LoginOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// The same reply through both programs gives the same report; device_login's exit status and
// JSON object say what the report says.
TEST_P(LoginOutcome, ReportExitStatusAndJson) {
  const OutcomeCase& c = GetParam();
  auto serve = [&c]() -> std::unique_ptr<scripted::Server> {
    if (c.steps.empty()) return nullptr;
    return std::make_unique<scripted::Server>(c.steps, e2e::kClientPort);
  };
  e2e::RunResult reference;
  {
    auto server = serve();
    reference = e2e::runClient();
  }
  e2e::expectCleanEnd(reference);
  e2e::RunResult report;
  {
    auto server = serve();
    report = runDeviceLogin({});
  }
  EXPECT_EQ(report.exitStatus, c.exitStatus);
  EXPECT_EQ(report.err, "");
  EXPECT_FALSE(e2e::printedSealedBody(report.out).empty()) << report.out;
  EXPECT_EQ(withoutSealedBody(report.out), withoutSealedBody(reference.out));

  e2e::RunResult json;
  {
    auto server = serve();
    json = runDeviceLogin({"--json"});
  }
  EXPECT_EQ(json.exitStatus, c.exitStatus);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(withCheckedTimings(json.out), c.json + "\n");
}

INSTANTIATE_TEST_SUITE_P(Replies, LoginOutcome, ::testing::ValuesIn(outcomeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoginDeadline, TheTimeoutBoundsTheWholeExchange) {
  scripted::Server server({scripted::silent()}, e2e::kClientPort);
  e2e::RunResult run = runDeviceLogin({"--timeout", "0.5", "--json"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(withCheckedTimings(run.out),
            R"({"outcome":"error","error":"request failed: Post \"http://127.0.0.1:8080/v1/auth/)"
            R"(login/device\": deadline exceeded (500ms) while awaiting headers",)"
            R"("error_kind":"timeout","http_version":"1.1","redirects":[],"timings_ms":{...}})"
            "\n");
}

TEST(LoginValues, OptionsReachTheRequestAndTheReport) {
  scripted::Server server({scripted::reply(httpReply(401, "No", R"({"code":7,"message":"m"})"))},
                          e2e::kClientPort);
  e2e::RunResult run =
      runDeviceLogin({"--url", "http://user:pw@127.0.0.1:8080", "--path", "/other", "--identifier",
                      "dev-9", "--device-user-agent", "Box/2", "--login-type", "tv", "--app-id",
                      "app", "-H", "X-Trace: 1", "--header", "Login-Type: replaced"});
  EXPECT_EQ(run.exitStatus, 1);
  ASSERT_EQ(server.requests().size(), 1u);
  scripted::ParsedRequest request = scripted::parseRequest(server.requests()[0]);
  EXPECT_EQ(request.target, "/other");
  std::string out = withoutSealedBody(run.out);
  EXPECT_EQ(out,
            "=== 设备登录测试 ===\n"
            "Server:     http://user:***@127.0.0.1:8080\n"
            "Identifier: dev-9\n"
            "\n"
            "原始请求体: {\"identifier\":\"dev-9\",\"user_agent\":\"Box/2\"}\n"
            "加密请求体: <sealed>\n\n"
            "HTTP Status: 401\n"
            "原始响应:   {\"code\":7,\"message\":\"m\"}\n\n"
            "[FAIL] 登录失败: code=7 message=m\n");
  std::string head = server.requests()[0].substr(0, server.requests()[0].find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nLogin-Type: replaced\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-App-Id: app\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Trace: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Login-Type: tv"), std::string::npos) << head;
}

TEST(LoginVerbose, HeadsOfEveryHopOnStandardError) {
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"code\":401}";
  scripted::Server server(
      {scripted::reply("HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"),
       scripted::reply(final)},
      e2e::kClientPort);
  e2e::RunResult run = runDeviceLogin({"-v", "-H", "User-Agent: e2e/1"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "> POST /v1/auth/login/device HTTP/1.1\n"
            "> Host: 127.0.0.1:8080\n"
            "> Content-Type: application/json\n"
            "> Login-Type: device\n"
            "> X-App-Id: test-script\n"
            "> User-Agent: e2e/1\n"
            "> Content-Length: 125\n"
            "> Accept-Encoding: gzip\n"
            "> \n"
            "< HTTP/1.1 303 See Other\n"
            "< Location: /next\n"
            "< Content-Length: 0\n"
            "< \n"
            "> GET /next HTTP/1.1\n"
            "> Host: 127.0.0.1:8080\n"
            "> Content-Type: application/json\n"
            "> Login-Type: device\n"
            "> X-App-Id: test-script\n"
            "> User-Agent: e2e/1\n"
            "> Referer: http://127.0.0.1:8080/v1/auth/login/device\n"
            "> Accept-Encoding: gzip\n"
            "> \n"
            "< HTTP/1.1 200 OK\n"
            "< Content-Length: 12\n"
            "< \n");
  // The report on standard output is untouched by the wire view.
  EXPECT_TRUE(run.out.ends_with("[FAIL] 登录失败: code=401 message=\n")) << run.out;
}

TEST(LoginTiming, OneLinePerStageAfterTheReport) {
  const std::string refusal = R"({"code":401,"message":"denied"})";
  scripted::Server server({scripted::reply(httpReply(401, "No", refusal))}, e2e::kClientPort);
  e2e::RunResult run = runDeviceLogin({"--timing"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "");
  const std::string reportEnd = "[FAIL] 登录失败: code=401 message=denied\n";
  std::size_t end = run.out.find(reportEnd);
  ASSERT_NE(end, std::string::npos) << run.out;
  std::string timing = run.out.substr(end + reportEnd.size());
  static const std::regex kLines(
      "name lookup:       \\d+\\.\\d{3} ms\n"
      "connect:           \\d+\\.\\d{3} ms\n"
      "TLS handshake:     0\\.000 ms\n"
      "request sent:      \\d+\\.\\d{3} ms\n"
      "first reply byte:  \\d+\\.\\d{3} ms\n"
      "body complete:     \\d+\\.\\d{3} ms\n"
      "total:             \\d+\\.\\d{3} ms\n");
  EXPECT_TRUE(std::regex_match(timing, kLines)) << timing;
}

TEST(LoginUsage, OneLineOnStandardErrorAndStatus64) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--timeout", "soon"},
       "device_login login: --timeout: expected a duration such as 30s, 1m30s or 500ms, got "
       "'soon'\n"},
      {{"--timeout", "-500ms"},
       "device_login login: --timeout: must be a number of seconds > 0, got '-500ms'\n"},
      {{"--timeout", "0"},
       "device_login login: --timeout: must be a number of seconds > 0, got '0'\n"},
      {{"-H", "no colon"},
       "device_login login: --header: expected 'Name: value', got 'no colon'\n"},
      {{"-H", "Bad Name: x"},
       "device_login login: --header: expected 'Name: value', got 'Bad Name: x'\n"},
      {{"--max-redirects", "0"},
       "device_login login: --max-redirects: must be 1 to 1000000, got '0'\n"},
      {{"--url"}, ""},
      {{"--bogus"}, ""},
  };
  for (const Case& c : cases) {
    e2e::RunResult run = runDeviceLogin(c.args);
    EXPECT_EQ(run.exitStatus, 64) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    ASSERT_FALSE(run.err.empty()) << c.args[0];
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    // The line names the option (-H by its long name).
    std::string option = c.args[0] == "-H" ? "--header" : c.args[0];
    EXPECT_NE(run.err.find(option), std::string::npos) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// login registers only the options its command line names; every form of naming one must
// still parse as it would with all of them registered.
TEST(LoginCommandLine, EveryFormOfAnOptionParses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact; "" when only the status and standard output are checked
    std::string outStart;
  };
  const std::string refused = "--url=http://127.0.0.1:9";
  const std::string report = "=== ";
  const Case cases[] = {
      {{refused}, 2, "", report},
      {{"--url", "http://127.0.0.1:9", "--json=true"}, 2, "", "{\"outcome\":\"error\""},
      // A value that looks like an option is the value.
      {{refused, "--identifier", "--json"}, 2, "", report},
      {{refused, "--identifier", "-v"}, 2, "", report},
      {{refused, "-kv"},
       2,
       "device_login login: warning: --insecure: the server's certificate is not checked\n",
       report},
      {{refused, "-Hx-a: b", "--header=x-b: c"}, 2, "", report},
      {{refused, "-H", "x-a: b", "-H"},
       64,
       "device_login login: --header: 1 required TEXT:'NAME: VALUE' missing\n",
       ""},
      {{refused, "--ur", "x"},
       64,
       "device_login login: The following arguments were not expected: x --ur\n",
       ""},
      {{refused, "--", "--json"},
       64,
       "device_login login: The following argument was not expected: --json\n",
       ""},
      {{refused, "-x"},
       64,
       "device_login login: The following argument was not expected: -x\n",
       ""},
      {{refused, "-v=1"},
       64,
       "device_login login: The following argument was not expected: -=1\n",
       ""},
      {{refused, "--url", "http://127.0.0.1:10"},
       64,
       "device_login login: --url: At Most 1 required but received 2\n",
       ""},
      {{refused, "--noproxy"}, 64, "device_login login: --noproxy: 1 required TEXT missing\n", ""},
      {{refused, "--cacert", "/nonexistent"},
       64,
       "device_login login: --cacert: File does not exist: /nonexistent\n",
       ""},
      {{refused, "--max-redirects", "x"},
       64,
       "device_login login: --max-redirects: must be 1 to 1000000, got 'x'\n",
       ""},
      {{"check"}, 64, "device_login login: The following argument was not expected: check\n", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    e2e::RunResult run = runDeviceLogin(c.args);
    EXPECT_EQ(run.exitStatus, c.status) << shown;
    if (c.status == 64 || !c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << shown;
    }
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << shown;
  }
}

// Help lists every option, however it is asked for.
TEST(LoginCommandLine, HelpListsEveryOption) {
  e2e::RunResult help = runDeviceLogin({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  for (const char* option :
       {"--url", "--path", "--identifier", "--device-user-agent", "--login-type", "--app-id",
        "--timeout", "--max-redirects", "-H,--header", "--cacert", "-k,--insecure", "--proxy",
        "--noproxy", "-v,--verbose", "--timing", "--json"}) {
    EXPECT_NE(help.out.find(std::string("  ") + option + " "), std::string::npos) << option;
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--url", "x", "--help"}, {"-vh"}}) {
    e2e::RunResult again = runDeviceLogin(args);
    EXPECT_EQ(again.exitStatus, 0) << args.back();
    EXPECT_EQ(again.out, help.out) << args.back();
  }
}

// The program's own help and version go to standard output (the standard streams are set up
// only for these texts).
TEST(DeviceLoginCommandLine, HelpAndVersion) {
  e2e::Process version(kDeviceLoginPath, e2e::clientEnvironment(), {"--version"});
  e2e::RunResult shown = version.finish(std::chrono::seconds(15));
  EXPECT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.out, "device_login 0.1.0\n");
  e2e::Process help(kDeviceLoginPath, e2e::clientEnvironment(), {"--help"});
  e2e::RunResult listed = help.finish(std::chrono::seconds(15));
  EXPECT_EQ(listed.exitStatus, 0);
  for (const char* command : {"login", "check", "load", "merge"}) {
    EXPECT_NE(listed.out.find(std::string("  ") + command), std::string::npos) << command;
  }
}

TEST(LoginSecret, MissingSecretIsAnErrorOutcome) {
  e2e::RunResult run = runDeviceLogin({"--json"}, e2e::environment({}));
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(withCheckedTimings(run.out),
            R"({"outcome":"error","error":"no shared secret: set DEVICE_LOGIN_SECRET or )"
            R"(DEVICE_LOGIN_SECRET_FILE","error_kind":"usage","redirects":[],"timings_ms":{...}})"
            "\n");
}

}  // namespace
