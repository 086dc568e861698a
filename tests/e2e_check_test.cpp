// `device_login check` against scripted login servers: one that keeps every rule, and servers
// that each break one (accepts any envelope, answers refusals with an HTML 500 page, has no
// replay guard, closes every connection at once). Each run's table is compared whole, but for
// the latency figures and M2's nonce; the exit status with and without --strict. The JUnit
// file is read back by junitparser (Debian's python3-junitparser, the JUnit reader of CI
// tooling) and checked by xmllint; the JSON object by the project's JSON reader.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sys/file_io.h"
#include "tests/check_servers.h"
#include "tests/run_client.h"
#include "tests/scripted_server.h"
#include "tests/temp_file.h"
#include "text/json_reader.h"

namespace {

using check_servers::Fault;
using check_servers::LoginServer;

const std::string kProgram = std::string(DLT_BUILD_DIR) + "/device_login";

e2e::RunResult runCheck(std::vector<std::string> args,
                        const std::vector<std::string>& env = e2e::clientEnvironment()) {
  args.insert(args.begin(), "check");
  e2e::Process check(kProgram, env, args);
  return check.finish(std::chrono::seconds(60));
}

// Standard output with the figures that change from run to run replaced: the latency figures
// of I1 by "N ms", the nonce text of M2 by "T".
std::string table(const e2e::RunResult& run) {
  static const std::regex kFigure(R"(\d+\.\d ms)");
  static const std::regex kNonce("time [0-9a-f]{16},");
  return std::regex_replace(std::regex_replace(run.out, kFigure, "N ms"), kNonce, "time T,");
}

// A login server on the client's port, with one rule broken (or none).
class ServedBy {
 public:
  explicit ServedBy(Fault fault)
      : login_(std::string(e2e::kTestSecret), fault),
        server_([this](const scripted::ParsedRequest& request) { return login_.answer(request); },
                e2e::kClientPort) {}

  std::size_t requests() const { return server_.requests().size(); }

 private:
  LoginServer login_;
  scripted::Server server_;
};

const std::string kHead =
    "check of http://127.0.0.1:8080/v1/auth/login/device\n"
    "\n"
    "id  title                    result  evidence\n";
const std::string kM1Pass =
    "M1  valid login              PASS    HTTP 200, code=200 message=\"ok\", token of 20 "
    "characters\n";
const std::string kM2Pass =
    "M2  sealed reply             PASS    time T, data opens to a JSON object with a token of 20 "
    "characters\n";
const std::string kM3Pass =
    "M3  wrong secret             PASS    HTTP 401, code=401 message=\"envelope does not "
    "open\"\n";
const std::string kM4Pass =
    "M4  tampered ciphertext      PASS    first block HTTP 401 code=401; last block HTTP 401 "
    "code=401\n";
const std::string kM5Pass =
    "M5  not an envelope          PASS    empty body HTTP 400 code=400; JSON array HTTP 400 "
    "code=400; not JSON HTTP 400 code=400; data not base64 HTTP 401 code=401\n";
const std::string kS1Pass =
    "S1  replay                   PASS    HTTP 409, code=409 message=\"nonce already used\"\n";
const std::string kS2Pass =
    "S2  stale and future nonces  PASS    an hour old HTTP 401 code=401; an hour ahead HTTP 401 "
    "code=401\n";
const std::string kS3Pass =
    "S3  malformed nonce text     PASS    uppercase time HTTP 400 code=400; empty time HTTP 400 "
    "code=400; time not hexadecimal HTTP 400 code=400\n";
const std::string kS4Pass =
    "S4  headers                  PASS    no Content-Type HTTP 400 code=400; no Login-Type HTTP "
    "400 code=400; no X-App-Id HTTP 400 code=400; Login-Type: password HTTP 400 code=400\n";
const std::string kS5Pass =
    "S5  method and path          PASS    GET /v1/auth/login/device HTTP 405 code=405; POST "
    "/v1/auth/login/no-such-endpoint HTTP 404 code=404\n";
const std::string kS6Pass =
    "S6  oversized body           PASS    HTTP 413, code=413 message=\"request body too "
    "large\"\n";
const std::string kI1 =
    "I1  latency                  INFO    20 logins, 20 with a token: median N ms, slowest N "
    "ms\n";

void expectExit(const e2e::RunResult& run, int status) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exitStatus, status);
  EXPECT_EQ(run.err, "");
}

TEST(CheckAgainstScriptedServers, AServerThatKeepsEveryRulePassesUnderStrict) {
  ServedBy server(Fault::none);
  e2e::RunResult run = runCheck({"--strict"});
  EXPECT_EQ(table(run), kHead + kM1Pass + kM2Pass + kM3Pass + kM4Pass + kM5Pass +
                            "M6  refusals are readable    PASS    20 refusals, each a JSON "
                            "object with an integer code and a text message, none with a 5xx "
                            "status\n" +
                            kS1Pass + kS2Pass + kS3Pass + kS4Pass + kS5Pass + kS6Pass + kI1 +
                            "\n12 passed, 0 failed, 0 warnings\n");
  expectExit(run, 0);
  // M1 1, M2 1, M3 1, M4 2, M5 4, S1 2, S2 2, S3 3, S4 4, S5 2, S6 1, I1 20.
  EXPECT_EQ(server.requests(), 43u);
}

// The stand-in server keeps every rule the check looks at.
TEST(CheckAgainstTheStandInServer, EveryScenarioPassesUnderStrict) {
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {});
  for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(e2e::clientPortOpen());
  e2e::RunResult run = runCheck({"--strict"});
  server.sendSignal(SIGTERM);
  e2e::RunResult served = server.finish(std::chrono::seconds(30));
  EXPECT_EQ(served.exitStatus, 0);

  static const std::regex kRow(R"(^([MSI]\d)  .{24} (PASS|WARN|FAIL|INFO) )");
  std::vector<std::string> results;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch row;
    std::string line = run.out.substr(start, end - start);
    if (std::regex_search(line, row, kRow)) results.push_back(row[1].str() + " " + row[2].str());
  }
  EXPECT_EQ(results,
            (std::vector<std::string>{"M1 PASS", "M2 PASS", "M3 PASS", "M4 PASS", "M5 PASS",
                                      "M6 PASS", "S1 PASS", "S2 PASS", "S3 PASS", "S4 PASS",
                                      "S5 PASS", "S6 PASS", "I1 INFO"}))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n12 passed, 0 failed, 0 warnings\n")) << run.out;
  expectExit(run, 0);
}

const std::string kAcceptsAnyEnvelope =
    kHead + kM1Pass + kM2Pass +
    "M3  wrong secret             FAIL    HTTP 200, code=200 message=\"ok\" (expected a "
    "refusal)\n"
    "M4  tampered ciphertext      FAIL    first block: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal); 2 of 2 not as expected\n"
    "M5  not an envelope          FAIL    empty body: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal); 4 of 4 not as expected\n"
    "M6  refusals are readable    PASS    7 refusals, each a JSON object with an integer code "
    "and a text message, none with a 5xx status\n"
    "S1  replay                   WARN    second send: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal)\n"
    "S2  stale and future nonces  WARN    an hour old: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal); 2 of 2 not as expected\n"
    "S3  malformed nonce text     WARN    uppercase time: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal); 3 of 3 not as expected\n" +
    kS4Pass + kS5Pass + kS6Pass + kI1 + "\n6 passed, 3 failed, 3 warnings\n";

TEST(CheckAgainstScriptedServers, AServerThatAcceptsAnyEnvelopeFails) {
  ServedBy server(Fault::acceptsAnyEnvelope);
  e2e::RunResult run = runCheck({});
  EXPECT_EQ(table(run), kAcceptsAnyEnvelope);
  expectExit(run, 1);
  run = runCheck({"--strict"});
  EXPECT_EQ(table(run), kAcceptsAnyEnvelope);
  expectExit(run, 1);
}

const std::string kNotJson =
    "HTTP 500, body is not JSON: invalid character '<' looking for beginning of value";

const std::string kHtmlRefusals =
    kHead + kM1Pass + kM2Pass + "M3  wrong secret             FAIL    " + kNotJson +
    " (expected a refusal)\n" + "M4  tampered ciphertext      FAIL    first block: " + kNotJson +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "M5  not an envelope          FAIL    empty body: " + kNotJson +
    " (expected a refusal); 4 of 4 not as expected\n" +
    "M6  refusals are readable    FAIL    20 of 20 refusals unreadable; first M3: " + kNotJson +
    "\n" + "S1  replay                   WARN    second send: " + kNotJson +
    " (expected a refusal)\n" + "S2  stale and future nonces  WARN    an hour old: " + kNotJson +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "S3  malformed nonce text     WARN    uppercase time: " + kNotJson +
    " (expected a refusal); 3 of 3 not as expected\n" +
    "S4  headers                  WARN    no Content-Type: " + kNotJson +
    " (expected a refusal or a 4xx status); 4 of 4 not as expected\n" +
    "S5  method and path          WARN    GET /v1/auth/login/device: " + kNotJson +
    " (expected status 405); 2 of 2 not as expected\n" + "S6  oversized body           WARN    " +
    kNotJson + " (expected a refusal or status 413)\n" + kI1 + "\n2 passed, 4 failed, 6 warnings\n";

TEST(CheckAgainstScriptedServers, AServerWhoseRefusalsAreHtml500PagesFails) {
  ServedBy server(Fault::htmlRefusals);
  e2e::RunResult run = runCheck({});
  EXPECT_EQ(table(run), kHtmlRefusals);
  expectExit(run, 1);
  run = runCheck({"--strict"});
  EXPECT_EQ(table(run), kHtmlRefusals);
  expectExit(run, 1);
}

const std::string kNoReplayGuard =
    kHead + kM1Pass + kM2Pass + kM3Pass + kM4Pass + kM5Pass +
    "M6  refusals are readable    PASS    19 refusals, each a JSON object with an integer code "
    "and a text message, none with a 5xx status\n"
    "S1  replay                   WARN    second send: HTTP 200, code=200 message=\"ok\" "
    "(expected a refusal)\n" +
    kS2Pass + kS3Pass + kS4Pass + kS5Pass + kS6Pass + kI1 + "\n11 passed, 0 failed, 1 warnings\n";

TEST(CheckAgainstScriptedServers, AServerWithoutReplayGuardWarnsAndFailsOnlyUnderStrict) {
  ServedBy server(Fault::noReplayGuard);
  e2e::RunResult run = runCheck({});
  EXPECT_EQ(table(run), kNoReplayGuard);
  expectExit(run, 0);
  run = runCheck({"--strict"});
  EXPECT_EQ(table(run), kNoReplayGuard);
  expectExit(run, 1);
}

const std::string kClosed =
    "Post \"http://127.0.0.1:8080/v1/auth/login/device\": server closed the connection without "
    "replying";

const std::string kClosesAtOnce =
    kHead + "M1  valid login              FAIL    request failed: " + kClosed + "\n" +
    "M2  sealed reply             FAIL    no reply: " + kClosed +
    " (expected an accepted login to examine)\n" +
    "M3  wrong secret             FAIL    no reply: " + kClosed + " (expected a refusal)\n" +
    "M4  tampered ciphertext      FAIL    first block: no reply: " + kClosed +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "M5  not an envelope          FAIL    empty body: no reply: " + kClosed +
    " (expected a refusal); 4 of 4 not as expected\n" +
    "M6  refusals are readable    FAIL    nothing to read: every request of M3 to M5 and S1 to "
    "S6 was accepted or got no reply\n" +
    "S1  replay                   WARN    first send: no reply: " + kClosed +
    " (expected an accepted login, so that a replay can be told apart)\n" +
    "S2  stale and future nonces  WARN    an hour old: no reply: " + kClosed +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "S3  malformed nonce text     WARN    uppercase time: no reply: " + kClosed +
    " (expected a refusal); 3 of 3 not as expected\n" +
    "S4  headers                  WARN    no Content-Type: no reply: " + kClosed +
    " (expected a refusal or a 4xx status); 4 of 4 not as expected\n" +
    "S5  method and path          WARN    GET /v1/auth/login/device: no reply: Get "
    "\"http://127.0.0.1:8080/v1/auth/login/device\": server closed the connection without "
    "replying (expected status 405); 2 of 2 not as expected\n" +
    "S6  oversized body           WARN    no reply: " + kClosed +
    " (expected a refusal or status 413)\n" +
    "I1  latency                  INFO    20 logins, no reply; login 1: request failed: " +
    kClosed + "\n" + "\n0 passed, 6 failed, 6 warnings\n";

TEST(CheckAgainstScriptedServers, AServerThatClosesEveryConnectionAtOnceFails) {
  scripted::Server server([](const scripted::ParsedRequest&) { return scripted::closeEarly(); },
                          e2e::kClientPort);
  e2e::RunResult run = runCheck({});
  EXPECT_EQ(table(run), kClosesAtOnce);
  expectExit(run, 1);
  run = runCheck({"--strict"});
  EXPECT_EQ(table(run), kClosesAtOnce);
  expectExit(run, 1);
}

// What junitparser reads from the file: the suite's counts and one line per test case.
std::string readJunit(const std::string& path) {
  std::string command =
      "/usr/bin/python3 " + std::string(DLT_SOURCE_DIR) + "/tests/read_junit.py " + path + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      out.append(chunk, got);
    }
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  return out;
}

int xmllint(const std::string& path) {
  return std::system(("xmllint --noout " + path).c_str());
}

TEST(CheckJunitFile, ReadByAJunitReaderWithAFailureForEachFail) {
  ServedBy server(Fault::htmlRefusals);
  TempFile junit;
  e2e::RunResult run = runCheck({"--junit", junit.path()});
  expectExit(run, 1);
  EXPECT_EQ(xmllint(junit.path()), 0);
  const std::string html = kNotJson;
  EXPECT_EQ(readJunit(junit.path()),
            "suite device_login check: tests=13 failures=4 errors=0 skipped=0\n"
            "M1 valid login\tpassed\n"
            "M2 sealed reply\tpassed\n"
            "M3 wrong secret\tfailure\t" +
                html + " (expected a refusal)\n" +
                "M4 tampered ciphertext\tfailure\tfirst block: " + html +
                " (expected a refusal); 2 of 2 not as expected\n" +
                "M5 not an envelope\tfailure\tempty body: " + html +
                " (expected a refusal); 4 of 4 not as expected\n" +
                "M6 refusals are readable\tfailure\t20 of 20 refusals unreadable; first M3: " +
                html + "\n" +
                "S1 replay\tpassed\n"
                "S2 stale and future nonces\tpassed\n"
                "S3 malformed nonce text\tpassed\n"
                "S4 headers\tpassed\n"
                "S5 method and path\tpassed\n"
                "S6 oversized body\tpassed\n"
                "I1 latency\tpassed\n");
}

TEST(CheckJunitFile, UnderStrictEachWarningIsAFailureToo) {
  ServedBy server(Fault::noReplayGuard);
  TempFile junit;
  e2e::RunResult run = runCheck({"--strict", "--junit", junit.path()});
  expectExit(run, 1);
  EXPECT_EQ(xmllint(junit.path()), 0);
  std::string read = readJunit(junit.path());
  EXPECT_EQ(read.substr(0, read.find('\n') + 1),
            "suite device_login check: tests=13 failures=1 errors=0 skipped=0\n");
  EXPECT_NE(read.find("\nS1 replay\tfailure\tsecond send: HTTP 200, code=200 message=\"ok\" "
                      "(expected a refusal)\n"),
            std::string::npos)
      << read;
  EXPECT_NE(read.find("\nS2 stale and future nonces\tpassed\n"), std::string::npos) << read;
}

TEST(CheckJson, OneJsonObjectInsteadOfTheTable) {
  ServedBy server(Fault::noReplayGuard);
  e2e::RunResult run = runCheck({"--json"});
  expectExit(run, 0);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(json::validate(run.out).message(), "") << run.out;
  std::int64_t passed = -1, failed = -1, warnings = -1, exitStatus = -1;
  std::string url;
  EXPECT_FALSE(json::readRecord(run.out, {{"url", &url},
                                          {"passed", &passed},
                                          {"failed", &failed},
                                          {"warnings", &warnings},
                                          {"exit_status", &exitStatus}}));
  EXPECT_EQ(url, "http://127.0.0.1:8080/v1/auth/login/device");
  EXPECT_EQ(passed, 11);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_NE(
      run.out.find(R"x({"id":"S1","title":"replay","result":"WARN","evidence":)x"
                   R"x("second send: HTTP 200, code=200 message=\"ok\" (expected a refusal)",)x"),
      std::string::npos)
      << run.out;
}

TEST(CheckCommandLine, UnusableValuesEndBeforeAnyRequest) {
  ServedBy server(Fault::none);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--url", "ftp://127.0.0.1"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --url: invalid URL \"ftp://127.0.0.1/v1/auth/login/device\": "
       "unsupported protocol scheme \"ftp\"\n"},
      {{"--path", "v1/login"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --path: must start with \"/\", got \"v1/login\"\n"},
      {{"--junit", "/nonexistent/dir/check.xml"},
       e2e::clientEnvironment(),
       2,
       "device_login check: --junit /nonexistent/dir/check.xml: No such file or directory\n"},
      {{},
       e2e::environment({}),
       2,
       "device_login check: no shared secret: set DEVICE_LOGIN_SECRET or "
       "DEVICE_LOGIN_SECRET_FILE\n"},
  };
  for (const Case& c : cases) {
    e2e::RunResult run = runCheck(c.args, c.env);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, c.status) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(server.requests(), 0u);
}

}  // namespace
