// `device_login check` against scripted login servers: one that keeps every rule, and servers
// that each break one (accepts any envelope, answers refusals with an HTML 500 page, has no
// replay guard, closes every connection at once). Each run's table is compared whole, but for
// the latency figures and M2's nonce; the exit status with and without --strict. The JUnit
// file is read back by junitparser (Debian's python3-junitparser, the JUnit reader of CI
// tooling) and checked by xmllint; the JSON object by the project's JSON reader. A server
// that resets every connection it accepted fails M1; no server at all gives exit status 2
// and, in each report asked for, that the check could not run. --only and --skip leave
// scenarios out as SKIP.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sys/file_io.h"
#include "tests/support/check_servers.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"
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
const std::string kM7Pass =
    "M7  no padding oracle        PASS    bad padding, not JSON, not a login payload answered "
    "alike: HTTP 401, code=401 message=\"envelope does not open\"\n";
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
                            "M6  refusals are readable    PASS    23 refusals, each a JSON "
                            "object with an integer code and a text message, none with a 5xx "
                            "status\n" +
                            kM7Pass + kS1Pass + kS2Pass + kS3Pass + kS4Pass + kS5Pass + kS6Pass +
                            kI1 + "\n13 passed, 0 failed, 0 warnings\n");
  expectExit(run, 0);
  // M1 1, M2 1, M3 1, M4 2, M5 4, M7 3, S1 2, S2 2, S3 3, S4 4, S5 2, S6 1, I1 20, and the
  // control before M3, M4, M5, M7, S2, S3, S4 and S6.
  EXPECT_EQ(server.requests(), 54u);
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
                                      "M6 PASS", "M7 PASS", "S1 PASS", "S2 PASS", "S3 PASS",
                                      "S4 PASS", "S5 PASS", "S6 PASS", "I1 INFO"}))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n13 passed, 0 failed, 0 warnings\n")) << run.out;
  expectExit(run, 0);
}

// An accepted login reply as the evidence quotes it: its first 120 bytes.
const std::string kAccepted =
    "HTTP 200, code=200 message=\"ok\"; Content-Type application/json, body "
    "\"{\\\"code\\\":200,\\\"message\\\":\\\"ok\\\",\\\"data\\\":{\\\"data\\\":\\\""
    "nkHThrCCmfyFQSwhf8lLOGfetXQdhWsnXn5/kzE3gP5oQVre4mBtTYWMMN1b541n\\\",\\\"time\\\":\\\"18c"
    "...\"";

const std::string kAcceptsAnyEnvelope =
    kHead + kM1Pass + kM2Pass + "M3  wrong secret             FAIL    " + kAccepted +
    " (expected a refusal)\n" + "M4  tampered ciphertext      FAIL    first block: " + kAccepted +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "M5  not an envelope          FAIL    empty body: " + kAccepted +
    " (expected a refusal); 4 of 4 not as expected\n" +
    "M6  refusals are readable    PASS    7 refusals, each a JSON object with an integer code "
    "and a text message, none with a 5xx status\n"
    "M7  no padding oracle        PASS    bad padding, not JSON, not a login payload answered "
    "alike: HTTP 200, code=200 message=\"ok\"\n" +
    "S1  replay                   WARN    second send: " + kAccepted + " (expected a refusal)\n" +
    "S2  stale and future nonces  WARN    an hour old: " + kAccepted +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "S3  malformed nonce text     WARN    uppercase time: " + kAccepted +
    " (expected a refusal); 3 of 3 not as expected\n" + kS4Pass + kS5Pass + kS6Pass + kI1 +
    "\n7 passed, 3 failed, 3 warnings\n";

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
const std::string kHtmlPage =
    kNotJson +
    "; Content-Type text/html, body \"<html><body><h1>500 Internal Server Error</h1></body>"
    "</html>\"";

const std::string kHtmlRefusals =
    kHead + kM1Pass + kM2Pass + "M3  wrong secret             FAIL    " + kHtmlPage +
    " (expected a refusal)\n" + "M4  tampered ciphertext      FAIL    first block: " + kHtmlPage +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "M5  not an envelope          FAIL    empty body: " + kHtmlPage +
    " (expected a refusal); 4 of 4 not as expected\n" +
    "M6  refusals are readable    FAIL    23 of 23 refusals unreadable; first M3: " + kNotJson +
    "\n" + "M7  no padding oracle        PASS    bad padding, not JSON, not a login payload " +
    "answered alike: " + kNotJson + "\n" +
    "S1  replay                   WARN    second send: " + kHtmlPage + " (expected a refusal)\n" +
    "S2  stale and future nonces  WARN    an hour old: " + kHtmlPage +
    " (expected a refusal); 2 of 2 not as expected\n" +
    "S3  malformed nonce text     WARN    uppercase time: " + kHtmlPage +
    " (expected a refusal); 3 of 3 not as expected\n" +
    "S4  headers                  WARN    no Content-Type: " + kHtmlPage +
    " (expected a refusal or a 4xx status); 4 of 4 not as expected\n" +
    "S5  method and path          WARN    GET /v1/auth/login/device: " + kHtmlPage +
    " (expected status 405); 2 of 2 not as expected\n" + "S6  oversized body           WARN    " +
    kHtmlPage + " (expected a refusal or status 413)\n" + kI1 +
    "\n3 passed, 4 failed, 6 warnings\n";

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
    "M6  refusals are readable    PASS    22 refusals, each a JSON object with an integer code "
    "and a text message, none with a 5xx status\n" +
    kM7Pass + "S1  replay                   WARN    second send: " + kAccepted +
    " (expected a refusal)\n" + kS2Pass + kS3Pass + kS4Pass + kS5Pass + kS6Pass + kI1 +
    "\n12 passed, 0 failed, 1 warnings\n";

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

const std::string kReset = "reading the reply: connection reset by peer";

// The row of a scenario skipped because M1 got no token.
std::string skipped(const std::string& idAndTitle) {
  return idAndTitle + "SKIP    needs a working login (M1 failed)\n";
}

// Every row after M1 when M1 failed.
const std::string kAllSkipped =
    skipped("M2  sealed reply             ") + skipped("M3  wrong secret             ") +
    skipped("M4  tampered ciphertext      ") + skipped("M5  not an envelope          ") +
    skipped("M6  refusals are readable    ") + skipped("M7  no padding oracle        ") +
    skipped("S1  replay                   ") + skipped("S2  stale and future nonces  ") +
    skipped("S3  malformed nonce text     ") + skipped("S4  headers                  ") +
    skipped("S5  method and path          ") + skipped("S6  oversized body           ") +
    skipped("I1  latency                  ");

// A server that connects but never answers gets no verdict but M1's: its refusals would
// prove nothing.
const std::string kClosesAtOnce =
    kHead + "M1  valid login              FAIL    no reply: " + kClosed + "\n" + kAllSkipped +
    "\n0 passed, 1 failed, 0 warnings, 13 skipped\n";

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

// A server that wants another app id refuses the client's login for its header: none of its
// refusals proves a rule, so every scenario after M1 is skipped and none passes.
TEST(CheckAgainstScriptedServers, AServerThatWantsAnotherAppIdFailsM1AndSkipsTheRest) {
  ServedBy server(Fault::wantsOtherAppId);
  e2e::RunResult run = runCheck({});
  EXPECT_EQ(table(run),
            kHead +
                "M1  valid login              FAIL    HTTP 400, code=400 message=\"header "
                "X-App-Id must be other\"; Content-Type application/json, body "
                "\"{\\\"code\\\":400,\\\"message\\\":\\\"header X-App-Id must be other\\\"}\"\n" +
                kAllSkipped + "\n0 passed, 1 failed, 0 warnings, 13 skipped\n");
  expectExit(run, 1);
  EXPECT_EQ(server.requests(), 1u);
}

// A server that stops accepting logins after M1 and M2: each scenario's control is refused,
// so its refusals prove nothing and it is skipped rather than passed. (M6 reads the two
// refusals that S5 got, which need no control: they are readable.)
TEST(CheckAgainstScriptedServers, AServerThatStopsAcceptingLoginsPassesNothingAfterwards) {
  ServedBy server(Fault::limitsToTwoLogins);
  e2e::RunResult run = runCheck({});
  const std::string tooMany =
      "HTTP 429, code=429 message=\"too many requests\"; Content-Type application/json, body "
      "\"{\\\"code\\\":429,\\\"message\\\":\\\"too many requests\\\"}\"";
  auto noControl = [&tooMany](const std::string& idAndTitle) {
    return idAndTitle + "SKIP    control: " + tooMany +
           " (expected an accepted login; without one a refusal proves nothing)\n";
  };
  EXPECT_EQ(
      table(run),
      kHead + kM1Pass + kM2Pass + noControl("M3  wrong secret             ") +
          noControl("M4  tampered ciphertext      ") + noControl("M5  not an envelope          ") +
          "M6  refusals are readable    PASS    2 refusals, each a JSON object with an integer "
          "code and a text message, none with a 5xx status\n" +
          noControl("M7  no padding oracle        ") +
          "S1  replay                   SKIP    first send: " + tooMany +
          " (expected an accepted login, so that a replay can be told apart)\n" +
          noControl("S2  stale and future nonces  ") + noControl("S3  malformed nonce text     ") +
          noControl("S4  headers                  ") +
          "S5  method and path          WARN    GET /v1/auth/login/device: HTTP 429, "
          "code=429 message=\"too many requests\"; Content-Type application/json, body "
          "\"{\\\"code\\\":429,\\\"message\\\":\\\"too many requests\\\"}\" (expected status "
          "405); 2 of 2 not as expected\n" +
          noControl("S6  oversized body           ") +
          "I1  latency                  INFO    20 logins, 0 with a token: median N ms, "
          "slowest N ms; first without: login 1: HTTP 429, code=429 message=\"too many "
          "requests\"\n" +
          "\n3 passed, 0 failed, 1 warnings, 9 skipped\n");
  expectExit(run, 0);
}

TEST(CheckAgainstNoServer, OneLineAndExitStatus2) {
  e2e::RunResult run = runCheck({});
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "device_login check: could not run: Post "
            "\"http://127.0.0.1:8080/v1/auth/login/device\": connect 127.0.0.1:8080: connection "
            "refused\n");
}

// M7: a server that answers an envelope that does not unpad otherwise than one that opens to
// something that is not JSON is a padding oracle.
TEST(CheckAgainstScriptedServers, AServerThatTellsPaddingFromJsonErrorsFailsM7) {
  ServedBy server(Fault::paddingOracle);
  e2e::RunResult run = runCheck({});
  // M4's last block unpads or not by chance, so that only M7's row and the counts are compared.
  std::size_t row = run.out.find("\nM7 ");
  ASSERT_NE(row, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(row + 1, run.out.find('\n', row + 1) - row),
            "M7  no padding oracle        FAIL    bad padding and not JSON answered apart "
            "(status): bad padding: HTTP 401, code=401 message=\"envelope does not open: "
            "UnPadding error\"; Content-Type application/json, body "
            "\"{\\\"code\\\":401,\\\"message\\\":\\\"envelope does not open: UnPadding "
            "error\\\"}\"; not JSON: HTTP 400, code=400 message=\"sealed payload is not "
            "JSON\"; Content-Type application/json, body \"{\\\"code\\\":400,\\\"message\\\":"
            "\\\"sealed payload is not JSON\\\"}\"\n");
  EXPECT_TRUE(run.out.ends_with("\n12 passed, 1 failed, 0 warnings\n")) << run.out;
  expectExit(run, 1);
}

// What junitparser reads from the file: the suite's counts and one line per test case.
std::string readJunit(const std::string& path) {
  std::string command = "/usr/bin/python3 " + std::string(DLT_SOURCE_DIR) +
                        "/tests/readers/read_junit.py " + path + " 2>&1";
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
  const std::string html = kHtmlPage;
  EXPECT_EQ(readJunit(junit.path()),
            "suite device_login check: tests=14 failures=4 errors=0 skipped=0\n"
            "M1 valid login\tpassed\n"
            "M2 sealed reply\tpassed\n"
            "M3 wrong secret\tfailure\t" +
                html + " (expected a refusal)\n" +
                "M4 tampered ciphertext\tfailure\tfirst block: " + html +
                " (expected a refusal); 2 of 2 not as expected\n" +
                "M5 not an envelope\tfailure\tempty body: " + html +
                " (expected a refusal); 4 of 4 not as expected\n" +
                "M6 refusals are readable\tfailure\t23 of 23 refusals unreadable; first M3: " +
                kNotJson + "\n" +
                "M7 no padding oracle\tpassed\n"
                "S1 replay\tpassed\n"
                "S2 stale and future nonces\tpassed\n"
                "S3 malformed nonce text\tpassed\n"
                "S4 headers\tpassed\n"
                "S5 method and path\tpassed\n"
                "S6 oversized body\tpassed\n"
                "I1 latency\tpassed\n");
}

TEST(CheckJunitFile, ASkippedScenarioIsSkippedWithItsReason) {
  ServedBy server(Fault::wantsOtherAppId);
  TempFile junit;
  e2e::RunResult run = runCheck({"--junit", junit.path()});
  expectExit(run, 1);
  EXPECT_EQ(xmllint(junit.path()), 0);
  std::string read = readJunit(junit.path());
  EXPECT_EQ(read.substr(0, read.find('\n') + 1),
            "suite device_login check: tests=14 failures=1 errors=0 skipped=13\n");
  EXPECT_NE(read.find("\nM3 wrong secret\tskipped\tneeds a working login (M1 failed)\n"),
            std::string::npos)
      << read;
}

TEST(CheckJunitFile, UnderStrictEachWarningIsAFailureToo) {
  ServedBy server(Fault::noReplayGuard);
  TempFile junit;
  e2e::RunResult run = runCheck({"--strict", "--junit", junit.path()});
  expectExit(run, 1);
  EXPECT_EQ(xmllint(junit.path()), 0);
  std::string read = readJunit(junit.path());
  EXPECT_EQ(read.substr(0, read.find('\n') + 1),
            "suite device_login check: tests=14 failures=1 errors=0 skipped=0\n");
  EXPECT_NE(
      read.find("\nS1 replay\tfailure\tsecond send: " + kAccepted + " (expected a refusal)\n"),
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
  EXPECT_EQ(passed, 12);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(exitStatus, 0);
  // Every request of a scenario with its evidence, the one as expected too.
  EXPECT_NE(run.out.find(R"x({"id":"S1","title":"replay","result":"WARN","evidence":)x"
                         R"x("second send: HTTP 200, code=200 message=\"ok\"; Content-Type )x"
                         R"x(application/json, body \"{\\\"code\\\":200,)x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"x("cases":[{"label":"first send","expected":"an accepted login",)x"
                         R"x("as_expected":true,"evidence":"HTTP 200, code=200 message=\"ok\"; )x"
                         R"x(Content-Type application/json, body \"{\\\"code\\\":200,)x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"x({"label":"second send","expected":"a refusal","as_expected":false,)x"
                         R"x("evidence":"HTTP 200, code=200 message=\"ok\"; Content-Type )x"),
            std::string::npos)
      << run.out;
}

// The table names the first request that was not as expected; JSON lists them all.
TEST(CheckJson, ListsEveryRequestOfAScenarioNotOnlyTheFirstThatFailed) {
  ServedBy server(Fault::acceptsAnyEnvelope);
  e2e::RunResult run = runCheck({"--json"});
  expectExit(run, 1);
  EXPECT_EQ(json::validate(run.out).message(), "") << run.out;
  for (const char* label : {"empty body", "JSON array", "not JSON", "data not base64"}) {
    EXPECT_NE(run.out.find(std::string(R"({"label":")") + label +
                           R"(","expected":"a refusal","as_expected":false,)"
                           R"("evidence":"HTTP 200, code=200 message=\"ok\"; Content-Type )"
                           R"(application/json, body )"),
              std::string::npos)
        << label << "\n"
        << run.out;
  }
}

// What a Markdown renderer (Debian's python3-markdown) shows of the file: the heading, each
// table row as tab-separated cells, the counts.
std::string readMarkdown(const std::string& path) {
  std::string command = "/usr/bin/python3 " + std::string(DLT_SOURCE_DIR) +
                        "/tests/readers/read_markdown_table.py " + path + " 2>&1";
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

// The table's rows as the Markdown reader prints them: id, title, result, evidence.
std::string rowsOf(const std::string& table) {
  static const std::regex kRow(R"(^([MSI]\d)  (.{24}) (PASS|WARN|FAIL|INFO|SKIP)    (.*)$)");
  std::string rows;
  std::size_t start = 0;
  for (std::size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = table.substr(start, end - start);
    std::smatch row;
    if (!std::regex_match(line, row, kRow)) continue;
    std::string title = row[2].str();
    title.erase(title.find_last_not_of(' ') + 1);
    rows += row[1].str() + "\t" + title + "\t" + row[3].str() + "\t" + row[4].str() + "\n";
  }
  return rows;
}

TEST(CheckCiOutputs, MarkdownSummaryShowsTheTableAndTheJunitFileStaysAsItWas) {
  ServedBy server(Fault::htmlRefusals);
  TempFile markdown;
  TempFile junitWith;
  TempFile junitWithout;
  e2e::RunResult run =
      runCheck({"--markdown", markdown.path(), "--github", "--junit", junitWith.path()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(readMarkdown(markdown.path()),
            "device_login check of http://127.0.0.1:8080/v1/auth/login/device\n"
            "id\ttitle\tresult\tevidence\n" +
                rowsOf(run.out) + "3 passed, 4 failed, 6 warnings\n");
  EXPECT_NE(rowsOf(run.out).find("<html><body><h1>500 Internal Server Error</h1></body></html>"),
            std::string::npos);
  e2e::RunResult plain = runCheck({"--junit", junitWithout.path()});
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(readJunit(junitWith.path()), readJunit(junitWithout.path()));
}

TEST(CheckCiOutputs, GithubCommandsFollowTheTable) {
  scripted::Server server(
      [](const scripted::ParsedRequest&) {
        return scripted::reply(
            scripted::httpReply(200, "OK", R"({"code":200,"message":"50%0A, done: ok"})"));
      },
      e2e::kClientPort);
  e2e::RunResult run = runCheck({"--github"});
  expectExit(run, 1);
  std::size_t commands = run.out.find("\n::");
  ASSERT_NE(commands, std::string::npos) << run.out;
  // The table's evidence with "%" as %25; ":" and "," stay as they are in a command's data.
  EXPECT_EQ(run.out.substr(commands + 1),
            "::error title=M1 valid login::HTTP 200, code=200 message=\"50%250A, done: ok\", "
            "unsealed reply data without a token: unexpected end of JSON input; Content-Type "
            "application/json, body \"{\\\"code\\\":200,\\\"message\\\":\\\"50%250A, done: "
            "ok\\\"}\"\n");
  EXPECT_NE(run.out.find("M1  valid login              FAIL    HTTP 200, code=200 "
                         "message=\"50%0A, done: ok\""),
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
      {{"--markdown", "/nonexistent/dir/check.md"},
       e2e::clientEnvironment(),
       2,
       "device_login check: --markdown /nonexistent/dir/check.md: No such file or directory\n"},
      {{"--skip", "T2", "--skip", "X9"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --skip: no scenario \"X9\"; the scenarios are M1, M2, M3, M4, M5, "
       "M6, M7, S1, S2, S3, S4, S5, S6, T1, T2, T3, T4, I1, I2\n"},
      {{"--junit", "/tmp/one-report", "--markdown", "/tmp/one-report"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --markdown /tmp/one-report: the same file as --junit\n"},
      {{"--junit", "one-report", "--markdown", "./one-report"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --markdown ./one-report: the same file as --junit\n"},
      {{"--only", "T2", "--skip", "T2"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --skip and --only leave no scenario to run\n"},
      {{"--only", "m1"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --only: no scenario \"m1\"; the scenarios are M1, M2, M3, M4, M5, "
       "M6, M7, S1, S2, S3, S4, S5, S6, T1, T2, T3, T4, I1, I2\n"},
      {{"--github", "--json"},
       e2e::clientEnvironment(),
       64,
       "device_login check: --json excludes --github\n"},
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

// Whether anything but `path` itself starts with its name in its folder: a temporary report
// left behind.
bool leftTemporaries(const std::string& path) {
  std::filesystem::path file(path);
  std::string prefix = file.filename().string() + ".";
  std::filesystem::directory_iterator entries(file.parent_path());
  return std::any_of(begin(entries), end(entries),
                     [&prefix](const std::filesystem::directory_entry& entry) {
                       return entry.path().filename().string().starts_with(prefix);
                     });
}

std::string fileText(const std::string& path) {
  Result<std::string> read = file_io::readFile(path.c_str());
  return read.ok() ? read.value : "(unreadable: " + read.error.message() + ")";
}

// A server that accepts each connection and resets it once the request is in was reached:
// its answer is none. M1 fails with exit status 1, not 2, and the JUnit file says so.
TEST(CheckAgainstScriptedServers, AServerThatResetsEveryConnectionItAcceptedFails) {
  scripted::Server server([](const scripted::ParsedRequest&) { return scripted::resetAfter(""); },
                          e2e::kClientPort);
  TempFile junit;
  e2e::RunResult run = runCheck({"--junit", junit.path()});
  EXPECT_EQ(table(run), kHead +
                            "M1  valid login              FAIL    no reply: Post "
                            "\"http://127.0.0.1:8080/v1/auth/login/device\": " +
                            kReset + "\n" + kAllSkipped +
                            "\n0 passed, 1 failed, 0 warnings, 13 skipped\n");
  expectExit(run, 1);
  EXPECT_EQ(xmllint(junit.path()), 0);
  std::string read = readJunit(junit.path());
  EXPECT_EQ(read.substr(0, read.find('\n') + 1),
            "suite device_login check: tests=14 failures=1 errors=0 skipped=13\n");
  EXPECT_FALSE(leftTemporaries(junit.path()));
}

const std::string kRefused =
    "could not run: Post \"http://127.0.0.1:8080/v1/auth/login/device\": connect "
    "127.0.0.1:8080: connection refused";

// No connection could be made: exit status 2 and one line on standard error, and each report
// asked for says that the check could not run: a JUnit testcase with an error, a Markdown
// paragraph, the JSON object with "error", one GitHub error command. None is left empty.
TEST(CheckAgainstNoServer, EveryReportSaysThatTheCheckCouldNotRun) {
  TempFile junit;
  TempFile markdown;
  e2e::RunResult run = runCheck({"--junit", junit.path(), "--markdown", markdown.path(), "--json"});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "device_login check: " + kRefused + "\n");
  EXPECT_EQ(run.out,
            R"({"url":"http://127.0.0.1:8080/v1/auth/login/device","strict":false,"error":")"
            R"(could not run: Post \"http://127.0.0.1:8080/v1/auth/login/device\": connect )"
            R"(127.0.0.1:8080: connection refused","results":[],"passed":0,"failed":0,)"
            R"("warnings":0,"skipped":0,"exit_status":2})"
            "\n");
  EXPECT_EQ(xmllint(junit.path()), 0);
  EXPECT_EQ(readJunit(junit.path()),
            "suite device_login check: tests=1 failures=0 errors=1 skipped=0\n"
            "could not run\terror\t" +
                kRefused + "\n");
  EXPECT_EQ(
      fileText(markdown.path()),
      "### device_login check of http://127.0.0.1:8080/v1/auth/login/device\n\n" + kRefused + "\n");
  EXPECT_FALSE(leftTemporaries(junit.path()));
  EXPECT_FALSE(leftTemporaries(markdown.path()));

  e2e::RunResult github = runCheck({"--github"});
  EXPECT_EQ(github.exitStatus, 2);
  EXPECT_EQ(github.out, "::error title=device_login check::" + kRefused + "\n");
}

// A report file that cannot be made ends the check before a request; the one already made
// says why.
TEST(CheckReportFiles, OneThatCannotBeMadeLeavesTheOthersSayingSo) {
  ServedBy server(Fault::none);
  TempFile junit;
  e2e::RunResult run = runCheck({"--junit", junit.path(), "--markdown", "/nonexistent/s.md"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err,
            "device_login check: --markdown /nonexistent/s.md: No such file or directory\n");
  EXPECT_EQ(readJunit(junit.path()),
            "suite device_login check: tests=1 failures=0 errors=1 skipped=0\n"
            "could not run\terror\tcould not run: --markdown /nonexistent/s.md: No such file or "
            "directory\n");
  EXPECT_EQ(server.requests(), 0u);
}

std::string leftOut(const std::string& idAndTitle, const std::string& why) {
  return idAndTitle + "SKIP    " + why + "\n";
}

// --only and --skip: the scenarios left out are SKIP with the option that left them out, in
// the table and in the JUnit file, and send nothing.
TEST(CheckSelection, OnlyAndSkipLeaveScenariosOutAsSkipped) {
  ServedBy server(Fault::none);
  TempFile junit;
  e2e::RunResult run = runCheck(
      {"--only", "M1", "--only", "S1", "--only", "M3", "--skip", "S1", "--junit", junit.path()});
  const std::string notNamed = "left out: not named by --only";
  EXPECT_EQ(table(run), kHead + kM1Pass + leftOut("M2  sealed reply             ", notNamed) +
                            kM3Pass + leftOut("M4  tampered ciphertext      ", notNamed) +
                            leftOut("M5  not an envelope          ", notNamed) +
                            leftOut("M6  refusals are readable    ", notNamed) +
                            leftOut("M7  no padding oracle        ", notNamed) +
                            leftOut("S1  replay                   ", "left out by --skip") +
                            leftOut("S2  stale and future nonces  ", notNamed) +
                            leftOut("S3  malformed nonce text     ", notNamed) +
                            leftOut("S4  headers                  ", notNamed) +
                            leftOut("S5  method and path          ", notNamed) +
                            leftOut("S6  oversized body           ", notNamed) +
                            leftOut("I1  latency                  ", notNamed) +
                            "\n2 passed, 0 failed, 0 warnings, 12 skipped\n");
  expectExit(run, 0);
  // M1, and M3's control and wrong secret.
  EXPECT_EQ(server.requests(), 3u);
  std::string read = readJunit(junit.path());
  EXPECT_EQ(read.substr(0, read.find('\n') + 1),
            "suite device_login check: tests=14 failures=0 errors=0 skipped=12\n");
  EXPECT_NE(read.find("\nS1 replay\tskipped\tleft out by --skip\n"), std::string::npos) << read;
}

}  // namespace
