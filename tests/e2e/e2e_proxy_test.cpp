// device_login login through proxies on loopback, with target names under .invalid (which
// never resolve, so nothing leaves the machine): an HTTP proxy taking the request in absolute
// form, its credentials, --proxy and --noproxy over the environment, no_proxy bypass, a
// CONNECT tunnel with TLS to nginx through it, a refused tunnel, and a server on this machine
// reached directly whatever the proxy variables say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_peers.h"

namespace {

using scripted::httpReply;

const std::string kDeviceLoginPath = std::string(DLT_BUILD_DIR) + "/device_login";
constexpr std::uint16_t kProxyPort = 3128;
constexpr std::uint16_t kTlsPort = 8443;  // nginx, passing requests on to 127.0.0.1:8080

e2e::RunResult runLogin(const std::vector<std::string>& args,
                        const std::vector<std::string>& variables) {
  std::vector<std::string> all = {"login"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> env = variables;
  env.push_back("DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret));
  e2e::Process process(kDeviceLoginPath, e2e::environment(env), all);
  return process.finish(std::chrono::seconds(15));
}

std::string tokenReply() {
  Result<Sealed> sealed =
      aesEncryptWithNonce(R"({"token":"proxied-token"})", e2e::kTestSecret, "18d2e5a0b1c2d3e4");
  EXPECT_TRUE(sealed.ok());
  return httpReply(200, "OK",
                   R"({"code":200,"message":"ok","data":)" +
                       writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce}) + "}");
}

constexpr std::string_view kOk = "[OK] Token: proxied-token\n";

struct HttpProxyCase {
  std::string name;
  std::vector<std::string> variables;
  std::vector<std::string> args;
  std::vector<std::string> authorization;  // Proxy-Authorization values the proxy saw
};

TEST(HttpProxy, AbsoluteFormRequests) {
  const std::vector<HttpProxyCase> cases = {
      {"HttpProxyVariable", {"http_proxy=http://127.0.0.1:3128"}, {}, {}},
      {"UppercaseVariable", {"HTTP_PROXY=127.0.0.1:3128"}, {}, {}},
      {"AllProxyVariable", {"all_proxy=http://127.0.0.1:3128"}, {}, {}},
      {"Credentials",
       {"http_proxy=http://dev%40ice:s3cret@127.0.0.1:3128"},
       {},
       {"Basic ZGV2QGljZTpzM2NyZXQ="}},
      {"ProxyOptionOverTheVariable",
       {"http_proxy=http://127.0.0.1:9"},
       {"--proxy", "http://u:pw@127.0.0.1:3128"},
       {"Basic dTpwdw=="}},
      {"EmptyNoProxyOptionOverTheVariable",
       {"http_proxy=http://127.0.0.1:3128", "no_proxy=api.invalid"},
       {"--noproxy", ""},
       {}},
  };
  for (const HttpProxyCase& c : cases) {
    scripted::Server proxy({scripted::reply(tokenReply())}, kProxyPort);
    std::vector<std::string> args = {"--url", "http://api.invalid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult run = runLogin(args, c.variables);
    EXPECT_EQ(run.exitStatus, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(kOk)) << c.name << "\n" << run.out;
    std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    scripted::ParsedRequest request = scripted::parseRequest(requests[0]);
    EXPECT_EQ(request.method + " " + request.target + " " + request.version,
              "POST http://api.invalid/v1/auth/login/device HTTP/1.1")
        << c.name;
    EXPECT_EQ(request.values("Host"), std::vector<std::string>{"api.invalid"}) << c.name;
    EXPECT_EQ(request.values("Proxy-Authorization"), c.authorization) << c.name;
    EXPECT_EQ(request.body, e2e::printedSealedBody(run.out)) << c.name;
  }
}

struct BypassCase {
  std::string name;
  std::vector<std::string> variables;
  std::vector<std::string> args;
};

TEST(HttpProxy, NoProxyListsBypassIt) {
  // Bypassing the proxy, the client looks the .invalid name up itself, which fails.
  const std::vector<BypassCase> cases = {
      {"NoProxyVariable",
       {"http_proxy=http://127.0.0.1:3128", "no_proxy=example.com,.invalid"},
       {}},
      {"UppercaseVariable", {"http_proxy=http://127.0.0.1:3128", "NO_PROXY=api.invalid"}, {}},
      {"Star", {"http_proxy=http://127.0.0.1:3128", "no_proxy=*"}, {}},
      {"NoProxyOption", {"http_proxy=http://127.0.0.1:3128"}, {"--noproxy", "other.test, invalid"}},
      {"EmptyProxyOption", {"http_proxy=http://127.0.0.1:3128"}, {"--proxy", ""}},
  };
  for (const BypassCase& c : cases) {
    scripted::Server proxy({scripted::reply(tokenReply())}, kProxyPort);
    std::vector<std::string> args = {"--url", "http://api.invalid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult run = runLogin(args, c.variables);
    EXPECT_EQ(run.exitStatus, 2) << c.name;
    // The resolver's wording depends on the machine ("no such host" with DNS, "temporary
    // failure in name resolution" where there is none).
    const std::string failed =
        R"([ERROR] request failed: Post "http://api.invalid/v1/auth/login/device": lookup api.invalid: )";
    EXPECT_NE(run.out.find(failed), std::string::npos) << c.name << "\n" << run.out;
    EXPECT_TRUE(proxy.requests().empty()) << c.name;
  }
}

TEST(HttpProxy, Failures) {
  const std::string url = "http://api.invalid/v1/auth/login/device";
  e2e::RunResult refused = runLogin({"--url", "http://api.invalid"}, {"http_proxy=127.0.0.1:9"});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_TRUE(refused.out.ends_with(
      e2e::requestFailed(url, "proxy: connect 127.0.0.1:9: connection refused")))
      << refused.out;

  e2e::RunResult socks =
      runLogin({"--url", "http://api.invalid"}, {"http_proxy=socks5://u:pw@127.0.0.1:1080"});
  EXPECT_EQ(socks.exitStatus, 2);
  EXPECT_TRUE(socks.out.ends_with(e2e::requestFailed(
      url, R"(unsupported proxy scheme "socks5" in "socks5://u:***@127.0.0.1:1080")")))
      << socks.out;

  e2e::RunResult usage = runLogin({"--proxy", "http://h:x"}, {});
  EXPECT_EQ(usage.exitStatus, 64);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find(R"(invalid proxy URL "http://h:x": invalid port ":x")"),
            std::string::npos)
      << usage.err;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = std::make_unique<tls_peers::Nginx>(
        folder_, certificates_.key(),
        // HTTP/2 as well, as check's T4 wants: logins through the tunnel speak it.
        std::vector<tls_peers::Site>{
            {kTlsPort, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3", "", "", true}});
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  std::unique_ptr<tls_peers::Nginx> nginx_;
};

TEST_F(TunnelTest, TlsThroughTheTunnel) {
  scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
  tls_peers::TunnelProxy proxy(kProxyPort, kTlsPort,
                               {"HTTP/1.1 200 Connection established\r\n\r\n"});
  e2e::RunResult run =
      runLogin({"--url", "https://api.invalid:8443", "--cacert", certificates_.ca()},
               {"https_proxy=http://u:pw@127.0.0.1:3128", "http_proxy=http://127.0.0.1:9"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with(kOk)) << run.out;
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{"CONNECT api.invalid:8443 HTTP/1.1\r\n"
                                                    "Host: api.invalid:8443\r\n"
                                                    "Proxy-Authorization: Basic dTpwdw==\r\n\r\n"});
  // The request went through the tunnel and nginx, encrypted, to the server.
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  scripted::ParsedRequest request = scripted::parseRequest(requests[0]);
  EXPECT_EQ(request.target, "/v1/auth/login/device");
  EXPECT_EQ(request.values("Host"), std::vector<std::string>{"api.invalid:8443"});
  EXPECT_TRUE(request.values("Proxy-Authorization").empty());
}

// check takes the same request options: every request of every scenario goes through the
// proxy's tunnel to the stand-in server behind nginx, and its login over plain http (port 80
// of the same host) goes to the proxy in absolute form.
TEST_F(TunnelTest, CheckThroughTheTunnel) {
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {});
  ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, std::chrono::seconds(10)));
  tls_peers::TunnelProxy proxy(
      kProxyPort, kTlsPort,
      std::vector<std::string>(200, "HTTP/1.1 200 Connection established\r\n\r\n"));
  e2e::Process check(kDeviceLoginPath, e2e::clientEnvironment(),
                     {"check", "--url", "https://api.invalid:8443", "--cacert", certificates_.ca(),
                      "--proxy", "127.0.0.1:3128", "--strict"});
  e2e::RunResult run = check.finish(std::chrono::seconds(60));
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  std::vector<std::string> heads = proxy.heads();
  EXPECT_GT(heads.size(), 20u);
  // Every request through the tunnel, but the one that asks for a login over plain http.
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("CONNECT api.invalid:8443 ") ||
                head.starts_with("POST http://api.invalid/v1/auth/login/device "))
        << head;
  }
}

TEST_F(TunnelTest, RefusedTunnel) {
  scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
  tls_peers::TunnelProxy proxy(
      kProxyPort, kTlsPort,
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  std::vector<std::string> args = {"--url",    "https://api.invalid:8443",
                                   "--cacert", certificates_.ca(),
                                   "--proxy",  "127.0.0.1:3128"};
  e2e::RunResult run = runLogin(args, {});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_TRUE(run.out.ends_with(e2e::requestFailed(
      "https://api.invalid:8443/v1/auth/login/device",
      "proxy 127.0.0.1:3128 refused the tunnel to api.invalid:8443: 407 Proxy Authentication "
      "Required")))
      << run.out;
  args.push_back("--json");
  e2e::RunResult json = runLogin(args, {});
  EXPECT_EQ(json.exitStatus, 2);
  EXPECT_NE(json.out.find(R"("error_kind":"proxy")"), std::string::npos) << json.out;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TunnelTest, TheLocalMachineIsReachedDirectly) {
  const std::vector<std::string> everyVariable = {"http_proxy=http://127.0.0.1:3128",
                                                  "HTTP_PROXY=http://127.0.0.1:3128",
                                                  "https_proxy=http://127.0.0.1:3128",
                                                  "HTTPS_PROXY=http://127.0.0.1:3128",
                                                  "all_proxy=http://127.0.0.1:3128",
                                                  "ALL_PROXY=http://127.0.0.1:3128",
                                                  "no_proxy=",
                                                  "NO_PROXY="};
  const std::vector<std::vector<std::string>> runs = {
      {"--url", "http://127.0.0.1:8080"},
      {"--url", "http://localhost:8080"},
      {"--url", "https://localhost:8443", "--cacert", certificates_.ca()},
      {"--url", "https://127.0.0.1:8443", "--cacert", certificates_.ca()},
      {"--url", "http://127.0.0.1:8080", "--proxy", "http://127.0.0.1:3128"},
  };
  for (const std::vector<std::string>& args : runs) {
    scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
    scripted::Server proxy({scripted::reply(tokenReply())}, kProxyPort);
    e2e::RunResult run = runLogin(args, everyVariable);
    EXPECT_EQ(run.exitStatus, 0) << args[1] << "\n" << run.out << run.err;
    EXPECT_EQ(server.requests().size(), 1u) << args[1];
    EXPECT_TRUE(proxy.requests().empty()) << args[1];
  }
}

}  // namespace
