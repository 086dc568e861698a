// Hostile text in device_login's own output: a server that puts ESC, OSC 52 (set the
// clipboard) and BEL into its status line, headers and Location reaches standard error under
// login -v only escaped; error lines quoting a URL or file name with a line break or ESC stay
// one line; a password written in --url appears in no output and no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/file_io.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

e2e::RunResult run(const std::vector<std::string>& args) {
  e2e::Process process(kDeviceLogin, e2e::clientEnvironment(), args);
  return process.finish(std::chrono::seconds(60));
}

// Whether `text` holds a control byte other than tab and line feed.
bool holdsRawControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
  });
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HostileText, VerboseHeadsAreEscaped) {
  const std::string osc52 = "\x1b]52;c;cHduZWQ=\x07";
  scripted::Server server(
      {scripted::reply("HTTP/1.1 302 Found" + osc52 + "\r\nX-Evil: a\x1b[2Jb\x07\r\n" +
                       "Location: /next" + osc52 + "\r\nContent-Length: 0\r\n" +
                       "Connection: close\r\n\r\n"),
       scripted::reply(scripted::httpReply(403, "No\x1b[31m", R"({"code":403,"message":"x"})"))},
      e2e::kClientPort);
  e2e::RunResult login = run({"login", "-v"});
  EXPECT_FALSE(holdsRawControl(login.err)) << login.err;
  EXPECT_NE(login.err.find("< X-Evil: a\\x1b[2Jb\\a\n"), std::string::npos) << login.err;
  EXPECT_NE(login.err.find("< Location: /next\\x1b]52;c;cHduZWQ=\\a\n"), std::string::npos)
      << login.err;
}

TEST(HostileText, ErrorLinesStayOneLine) {
  const std::string evil = "x\ny\x1b[2J";
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{"load", "--url", "http://127.0.0.1:9/" + evil}},
      {{"load", "--url", "http://" + evil}},
      {{"load", "--path", "/" + evil, "--url", "ftp://a"}},
      {{"load", "--url", "http://127.0.0.1:9", "--requests", "1", "--hdr-log",
        "/nonexistent/" + evil}},
      {{"load", "--url", "http://127.0.0.1:9", "--requests", "1", "--html",
        "/nonexistent/" + evil}},
      {{"check", "--url", "http://127.0.0.1:9", "--junit", "/nonexistent/" + evil}},
      {{"check", "--url", "http://" + evil}},
      {{"merge", "/nonexistent/" + evil}},
      {{"login", "--cacert", "/nonexistent/" + evil}},
      {{"login", "--url", "ftp://" + evil}},
  };
  for (const Case& c : cases) {
    e2e::RunResult result = run(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_FALSE(holdsRawControl(result.err)) << result.err;
  }
}

TEST(HostileText, UrlPasswordIsNeverShown) {
  const std::string password = "s3cr3t-pw";
  scripted::Server server(
      [](const scripted::ParsedRequest&) {
        return scripted::reply(
            scripted::httpReply(403, "Forbidden", R"({"code":403,"message":"no"})"));
      },
      e2e::kClientPort);
  const std::string url = "http://user:" + password + "@127.0.0.1:8080";
  TempFile junit;
  TempFile hdrLog;
  TempFile html;
  std::vector<e2e::RunResult> runs;
  runs.push_back(run({"check", "--url", url, "--junit", junit.path()}));
  runs.push_back(run({"check", "--url", url, "--json"}));
  runs.push_back(run({"login", "--url", url, "-v"}));
  runs.push_back(run({"load", "--url", url, "--requests", "3", "--hdr-log", hdrLog.path(), "--html",
                      html.path()}));
  for (const e2e::RunResult& result : runs) {
    EXPECT_EQ(result.out.find(password), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(password), std::string::npos) << result.err;
  }
  EXPECT_NE(runs[0].out.find("user:***@"), std::string::npos) << runs[0].out;
  for (const std::string& path : {junit.path(), hdrLog.path(), html.path()}) {
    Result<std::string> content = file_io::readFile(path.c_str());
    ASSERT_TRUE(content.ok()) << path;
    EXPECT_FALSE(content.value.empty()) << path;
    EXPECT_EQ(content.value.find(password), std::string::npos) << path;
  }
}

}  // namespace
