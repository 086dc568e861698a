// device_login login and check over HTTP/2 against real peers in front of the stand-in
// server: nghttpx (h2 by ALPN over TLS, h2c with prior knowledge) and nginx with http2; the
// report is the one HTTP/1.1 gives; -v shows each stream's fields; --json names the version;
// --http1.1 and --http2 choose. A scripted h2c server gives each HTTP/2 failure as one line.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/client_transcript.h"
#include "tests/support/h2_frames.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_peers.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

constexpr std::uint16_t kNghttpxTls = 8543;
constexpr std::uint16_t kNghttpxPlain = 8580;
constexpr std::uint16_t kNginxHttp2 = 8443;
constexpr std::uint16_t kNginxHttp1 = 8444;
constexpr std::uint16_t kScriptedPort = 8090;

e2e::RunResult deviceLogin(const std::vector<std::string>& args) {
  e2e::Process process(kDeviceLogin, e2e::clientEnvironment(), args);
  return process.finish(std::chrono::seconds(60));
}

// Each line of a report with what changes from run to run (sealed data, tokens, the server's
// URL) cut after its label: what two runs of the same exchange must share.
std::string reportShape(const std::string& report) {
  std::string out;
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    std::size_t colon = line.find(':');
    out += (colon == std::string::npos ? line : line.substr(0, colon + 1)) + "\n";
    at = end + 1;
  }
  return out;
}

// nginx's redirect chain: /a -> 307 /b -> 308 the login path; /loop redirects to itself.
const std::string kRedirectChain =
    "    location = /a { return 307 /b; }\n"
    "    location = /b { return 308 /v1/auth/login/device; }\n"
    "    location = /loop { return 307 /loop; }\n";

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_peers::awaitListener(8080, std::chrono::seconds(10))); }

  e2e::RunResult login(const std::string& base, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"login", "--url", base, "--cacert", certificates_.ca()};
    args.insert(args.end(), extra.begin(), extra.end());
    return deviceLogin(args);
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {}};
  tls_peers::Nghttpx nghttpx_{folder_, certificates_.key(), certificates_.certificate("good"),
                              kNghttpxTls, kNghttpxPlain};
  tls_peers::Nginx nginx_{folder_,
                          certificates_.key(),
                          {{kNginxHttp2, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3",
                            "", "", true, kRedirectChain},
                           {kNginxHttp1, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3",
                            "", "", false, kRedirectChain}}};
};

std::string https(std::uint16_t port) {
  return "https://localhost:" + std::to_string(port);
}

std::string http(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST_F(Http2Test, ATokenOverEveryPeerWithTheReportOfHttp1) {
  e2e::RunResult plain = login("http://127.0.0.1:8080");
  ASSERT_EQ(plain.exitStatus, 0) << plain.out << plain.err;
  struct Peer {
    std::string name;
    std::string base;
    std::vector<std::string> options;
    std::string version;
  };
  const std::vector<Peer> peers = {
      {"nghttpx h2 by ALPN", https(kNghttpxTls), {}, "2"},
      {"nghttpx h2 required", https(kNghttpxTls), {"--http2"}, "2"},
      {"nghttpx h2c", http(kNghttpxPlain), {"--http2-prior-knowledge"}, "2"},
      {"nginx h2 by ALPN", https(kNginxHttp2), {}, "2"},
      {"nghttpx with --http1.1", https(kNghttpxTls), {"--http1.1"}, "1.1"},
      {"nginx without http2", https(kNginxHttp1), {}, "1.1"},
  };
  for (const Peer& peer : peers) {
    e2e::RunResult run = login(peer.base, peer.options);
    EXPECT_EQ(run.exitStatus, 0) << peer.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << peer.name;
    EXPECT_EQ(reportShape(run.out), reportShape(plain.out)) << peer.name << "\n" << run.out;
    std::vector<std::string> json = peer.options;
    json.push_back("--json");
    e2e::RunResult jsonRun = login(peer.base, json);
    EXPECT_NE(jsonRun.out.find(R"("outcome":"ok")"), std::string::npos) << peer.name;
    EXPECT_NE(jsonRun.out.find(R"("http_version":")" + peer.version + "\""), std::string::npos)
        << peer.name << "\n"
        << jsonRun.out;
  }
}

TEST_F(Http2Test, VerboseShowsTheStreamsFields) {
  e2e::RunResult run = login(https(kNghttpxTls), {"-v"});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_TRUE(
      run.err.starts_with("> HTTP/2 stream 1\n> :method: POST\n> :scheme: https\n"
                          "> :authority: localhost:8543\n> :path: /v1/auth/login/device\n"
                          "> user-agent: device_login/"))
      << run.err;
  for (const char* line : {"\n> content-type: application/json\n", "\n> login-type: device\n",
                           "\n> x-app-id: test-script\n", "\n> accept-encoding: gzip\n",
                           "\n< HTTP/2 stream 1\n< :status: 200\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
}

// Redirects over h2 keep the method and body for 307 and 308, send each follow-up's Referer
// and end at the tenth redirect as over HTTP/1.1.
TEST_F(Http2Test, FollowsARedirectChainOverHttp2) {
  e2e::RunResult run = login(https(kNginxHttp2), {"--path", "/a", "-v"});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("token"), std::string::npos) << run.out;
  std::size_t at = 0;
  const std::vector<std::string> lines = {
      "> :path: /a\n",
      "< :status: 307\n",
      "> :method: POST\n> :scheme: https\n> :authority: localhost:8443\n> :path: /b\n",
      "> referer: https://localhost:8443/a\n",
      "< :status: 308\n",
      "> :path: /v1/auth/login/device\n",
      "> referer: https://localhost:8443/b\n",
      "< :status: 200\n"};
  for (const std::string& line : lines) {
    std::size_t found = run.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << run.err;
    at = found + line.size();
  }
  e2e::RunResult json = login(https(kNginxHttp2), {"--path", "/a", "--json"});
  EXPECT_NE(json.out.find(R"("http_version":"2","redirects":["https://localhost:8443/b",)"
                          R"("https://localhost:8443/v1/auth/login/device"],)"),
            std::string::npos)
      << json.out;

  e2e::RunResult loop = login(https(kNginxHttp2), {"--path", "/loop"});
  EXPECT_EQ(loop.exitStatus, 2) << loop.out << loop.err;
  EXPECT_NE(loop.out.find("redirect"), std::string::npos) << loop.out;
  e2e::RunResult http1 = login(https(kNginxHttp1), {"--path", "/loop"});
  EXPECT_EQ(http1.exitStatus, 2) << http1.out << http1.err;
  std::string http1Line = http1.out.substr(http1.out.rfind("\n[", http1.out.size() - 2));
  std::string h2Line = loop.out.substr(loop.out.rfind("\n[", loop.out.size() - 2));
  for (std::size_t port = h2Line.find("8443"); port != std::string::npos;
       port = h2Line.find("8443", port)) {
    h2Line.replace(port, 4, "8444");
  }
  EXPECT_EQ(h2Line, http1Line);
}

// A server that speaks HTTP/1.1 only (the stand-in server) answers the h2c preface with an
// HTTP/1.1 status line: named as such, in --json and in check's I2 row.
TEST_F(Http2Test, PriorKnowledgeToAnHttp1ServerSaysSo) {
  e2e::RunResult run = login("http://127.0.0.1:8080", {"--http2-prior-knowledge"});
  EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
  std::string last = run.out.substr(run.out.rfind("\n[", run.out.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with(R"([ERROR] request failed: Post "http://127.0.0.1:8080/v1/auth/)"
                               R"(login/device": the server answered "HTTP/1.1 )"))
      << last;
  EXPECT_TRUE(last.ends_with("\": it does not speak HTTP/2 on this connection\n")) << last;
  e2e::RunResult json = login("http://127.0.0.1:8080", {"--http2-prior-knowledge", "--json"});
  EXPECT_NE(json.out.find(R"("http_version":"1.1")"), std::string::npos) << json.out;
  e2e::RunResult check = deviceLogin({"check", "--http2-prior-knowledge"});
  EXPECT_NE(check.out.find("\nI2  HTTP version             INFO    HTTP/1.1: the server does not "
                           "speak HTTP/2 with prior knowledge (h2c)\n"),
            std::string::npos)
      << check.out;
}

TEST_F(Http2Test, RequiredHttp2FailsWhereTheServerDoesNotPickIt) {
  e2e::RunResult run = login(https(kNginxHttp1), {"--http2"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_TRUE(run.out.ends_with(
      e2e::requestFailed(https(kNginxHttp1) + "/v1/auth/login/device",
                         R"(the server did not pick HTTP/2 by ALPN (it chose "http/1.1"))")))
      << run.out;
}

TEST_F(Http2Test, CheckRunsItsScenariosOverHttp2AndSaysSo) {
  std::vector<std::string> args = {"check", "--url", https(kNghttpxTls), "--cacert",
                                   certificates_.ca()};
  e2e::RunResult run = deviceLogin(args);
  EXPECT_NE(run.out.find("M1 "), std::string::npos) << run.out << run.err;
  auto row = [&run](const std::string& id) {
    std::size_t at = run.out.find("\n" + id + " ");
    return at == std::string::npos ? std::string()
                                   : run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
  };
  EXPECT_NE(row("M1").find("  PASS  "), std::string::npos) << run.out;
  EXPECT_NE(row("T4").find("  INFO  "), std::string::npos) << run.out;
  EXPECT_NE(row("I2").find("HTTP/2: the server picked h2 by ALPN"), std::string::npos) << run.out;

  args[2] = https(kNginxHttp1);
  e2e::RunResult http1 = deviceLogin(args);
  std::size_t at = http1.out.find("\nT4 ");
  ASSERT_NE(at, std::string::npos) << http1.out;
  std::string t4 = http1.out.substr(at + 1, http1.out.find('\n', at + 1) - at - 1);
  EXPECT_NE(t4.find("  INFO  "), std::string::npos) << http1.out;
  EXPECT_NE(t4.find("it offers HTTP/1.1 only"), std::string::npos) << http1.out;
}

// Failures from a scripted h2c server, each one line of the report.
TEST(Http2Failures, EachIsOneLine) {
  using namespace h2frames;
  struct Case {
    std::string name;
    std::string reply;
    std::string cause;
  };
  std::string big(20000, 'x');
  std::vector<std::pair<std::string, std::string>> bigHead = {{":status", "200"}};
  for (int i = 0; i < 4; ++i) bigHead.emplace_back("x-big-" + std::to_string(i), big);
  const std::vector<Case> cases = {
      {"reset", settings() + rstStream(1, 1), "stream 1 reset by the server: PROTOCOL_ERROR"},
      {"refused", settings() + rstStream(1, 7), "stream 1 refused by the server (REFUSED_STREAM)"},
      {"goaway", settings() + goaway(0, 11),
       "the server sent GOAWAY (last stream 0, ENHANCE_YOUR_CALM)"},
      {"header block over the limit", settings() + headers(1, bigHead, true),
       "the reply's header block is over the limit of 65536 bytes"},
  };
  for (const Case& c : cases) {
    scripted::Server server({scripted::reply(c.reply)}, kScriptedPort);
    e2e::RunResult run =
        deviceLogin({"login", "--url", http(kScriptedPort), "--http2-prior-knowledge"});
    EXPECT_EQ(run.exitStatus, 2) << c.name;
    EXPECT_TRUE(run.out.ends_with(
        e2e::requestFailed(http(kScriptedPort) + "/v1/auth/login/device", c.cause)))
        << c.name << "\n"
        << run.out;
  }
  // A stream that ends before its content-length is a body cut short: the report shows what
  // came, as over HTTP/1.1.
  scripted::Server server(
      {scripted::reply(settings() +
                       headers(1, {{":status", "200"}, {"content-length", "100"}}, false) +
                       data(1, R"({"code":500})", true))},
      kScriptedPort);
  e2e::RunResult run =
      deviceLogin({"login", "--url", http(kScriptedPort), "--http2-prior-knowledge", "--json"});
  EXPECT_NE(run.out.find(R"("status":200)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("http_version":"2")"), std::string::npos) << run.out;
}

// test_device_login speaks HTTP/1.1 alone: nghttp2 is not even linked into it.
TEST(Http2Options, TestDeviceLoginHasNoHttp2Library) {
  std::ifstream program(e2e::kClientPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 10000U);
  EXPECT_EQ(bytes.find("nghttp2"), std::string::npos);
  std::ifstream companion(kDeviceLogin, std::ios::binary);
  std::string linked((std::istreambuf_iterator<char>(companion)), std::istreambuf_iterator<char>());
  EXPECT_NE(linked.find("libnghttp2.so"), std::string::npos);
}

TEST(Http2Options, TheChoicesExcludeEachOther) {
  for (const char* command : {"login", "load"}) {
    e2e::RunResult both = deviceLogin({command, "--http1.1", "--http2"});
    EXPECT_EQ(both.exitStatus, 64) << command << both.out << both.err;
  }
}

}  // namespace
