// device_login load through an HTTP proxy on loopback (the scripted proxy of tls_peers.h),
// with target names under .invalid, which never resolve, so that only the proxy can reach
// them: http requests in absolute form over kept-alive connections, https through a CONNECT
// tunnel per connection with TLS to nginx in front of the stand-in server, tunnels the proxy
// refuses, a proxy that is not there, and targets that --noproxy, no_proxy or the local
// machine take past the proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/run_client.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";
constexpr std::uint16_t kProxyPort = 3128;
constexpr std::uint16_t kTlsPort = 8443;  // nginx, passing requests on to 127.0.0.1:8080
constexpr std::uint16_t kH2Port = 8444;   // the same, offering h2 by ALPN besides http/1.1
const std::string kLoginPath = "/v1/auth/login/device";
// The proxy's credentials: user "u", password kPassword.
constexpr std::string_view kPassword = "pr0xy-pa55";
const std::string kCredentials = "u:" + std::string(kPassword) + "@";
const std::string kAuthorization = "Proxy-Authorization: Basic dTpwcjB4eS1wYTU1\r\n";
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// A closed-loop load of `requests` over `connections`.
e2e::RunResult runLoad(const std::vector<std::string>& args,
                       const std::vector<std::string>& variables = {}, int requests = 20,
                       int connections = 2) {
  std::vector<std::string> all = {"load", "--requests", std::to_string(requests), "--connections",
                                  std::to_string(connections)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> env = variables;
  env.push_back("DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret));
  return e2e::Process(kDeviceLogin, e2e::environment(env), all).finish(30s);
}

class LoadThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, 10s));
    nginx_ = std::make_unique<tls_peers::Nginx>(
        folder_, certificates_.key(),
        std::vector<tls_peers::Site>{
            {.port = kTlsPort, .certificate = certificates_.certificate("good")},
            {.port = kH2Port, .certificate = certificates_.certificate("good"), .http2 = true}});
  }

  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"}};
  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  std::unique_ptr<tls_peers::Nginx> nginx_;
};

// http: every request goes to the proxy in absolute form with the credentials, over the run's
// two connections kept alive.
TEST_F(LoadThroughProxy, HttpInAbsoluteForm) {
  tls_peers::TunnelProxy proxy(kProxyPort, kTlsPort, {}, e2e::kClientPort);
  e2e::RunResult run = runLoad({"--url", "http://api.invalid:8080"},
                               {"http_proxy=http://" + kCredentials + "127.0.0.1:3128"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\noutcomes   ok 20\n"), std::string::npos) << run.out;
  std::vector<std::string> heads = proxy.heads();
  EXPECT_EQ(heads.size(), 20u);
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("POST http://api.invalid:8080" + kLoginPath + " HTTP/1.1\r\n" +
                                 "Host: api.invalid:8080\r\n"))
        << head;
    EXPECT_NE(head.find("\r\n" + kAuthorization), std::string::npos) << head;
  }
  EXPECT_LE(proxy.accepted(), 2u);
  EXPECT_EQ((run.out + run.err).find(kPassword), std::string::npos) << run.out << run.err;
}

// https: one CONNECT per connection (the proxy's name given a fixed address), then TLS to
// nginx through it, the certificate checked against api.invalid; the requests inside the
// tunnel are the proxy's to relay, not to read.
TEST_F(LoadThroughProxy, HttpsThroughTunnels) {
  tls_peers::TunnelProxy proxy(kProxyPort, kTlsPort, std::vector<std::string>(8, kEstablished));
  e2e::RunResult run = runLoad({"--url", "https://api.invalid:8443", "--cacert", certificates_.ca(),
                                "--proxy", "http://" + kCredentials + "proxy.invalid:3128",
                                "--resolve", "proxy.invalid:3128:127.0.0.1"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\noutcomes   ok 20\n"), std::string::npos) << run.out;
  // nginx here offers no h2: the run speaks HTTP/1.1 over its two connections' tunnels,
  // after one more tunnel for the handshake that asked.
  EXPECT_NE(run.out.find("\nprotocol   HTTP/1.1\n"), std::string::npos) << run.out;
  std::vector<std::string> heads = proxy.heads();
  EXPECT_EQ(heads.size(), proxy.accepted());
  EXPECT_LE(heads.size(), 3u);
  for (const std::string& head : heads) {
    EXPECT_EQ(head, "CONNECT api.invalid:8443 HTTP/1.1\r\nHost: api.invalid:8443\r\n" +
                        kAuthorization + "\r\n");
  }
  EXPECT_EQ((run.out + run.err).find(kPassword), std::string::npos) << run.out << run.err;
}

// https to a server that picks h2: through the tunnels load speaks HTTP/2, whether it asks
// the server first (one more tunnel, for that handshake alone) or --http2 says so.
TEST_F(LoadThroughProxy, HttpsThroughTunnelsSpeaksHttp2WhenTheServerPicksIt) {
  struct Case {
    std::vector<std::string> flags;
    std::size_t mostTunnels;  // the run's two connections, and the handshake that asks
  };
  const Case cases[] = {{{}, 3}, {{"--http2"}, 2}};
  for (const Case& c : cases) {
    tls_peers::TunnelProxy proxy(kProxyPort, kH2Port, std::vector<std::string>(8, kEstablished));
    std::vector<std::string> args = {"--url",     "https://api.invalid:8444",
                                     "--cacert",  certificates_.ca(),
                                     "--proxy",   "http://" + kCredentials + "proxy.invalid:3128",
                                     "--resolve", "proxy.invalid:3128:127.0.0.1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    e2e::RunResult run = runLoad(args);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nprotocol   HTTP/2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\noutcomes   ok 20\n"), std::string::npos) << run.out;
    std::vector<std::string> heads = proxy.heads();
    EXPECT_LE(heads.size(), c.mostTunnels);
    for (const std::string& head : heads) {
      EXPECT_EQ(head, "CONNECT api.invalid:8444 HTTP/1.1\r\nHost: api.invalid:8444\r\n" +
                          kAuthorization + "\r\n");
    }
  }
}

struct FailureCase {
  std::string name;
  std::vector<std::string> replies;  // the proxy's answers to CONNECT; none: no proxy at all
  std::vector<std::string> args;
  std::string outcome;  // the summary's outcomes line
  std::string cause;    // the cause line on standard error
};

// No request ends ok: status 1 and one line naming the proxy (or the check of the server's
// certificate, which goes by the URL's name, not the proxy's).
TEST_F(LoadThroughProxy, FailuresNameTheProxy) {
  const std::string proxy407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
  const std::string proxy403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  const std::vector<std::string> https = {"--url", "https://api.invalid:8443", "--cacert",
                                          certificates_.ca()};
  const std::vector<FailureCase> cases = {
      {"ProxyWantsCredentials", std::vector<std::string>(4, proxy407), https, "ok 0, connect 4",
       "no tunnel through the proxy (proxy 127.0.0.1:3128 refused the tunnel to api.invalid:8443: "
       "407 Proxy Authentication Required): does it want credentials (user:password in the proxy "
       "URL), or bar this server?"},
      {"ProxyBarsTheServer", std::vector<std::string>(4, proxy403), https, "ok 0, connect 4",
       "no tunnel through the proxy (proxy 127.0.0.1:3128 refused the tunnel to api.invalid:8443: "
       "403 Forbidden): does it want credentials (user:password in the proxy URL), or bar this "
       "server?"},
      {"ProxyNotThere",
       {},
       {"--url", "http://api.invalid:8080"},
       "ok 0, connect 4",
       "no connection through the proxy (proxy: connect 127.0.0.1:3128: connection refused): is "
       "the proxy there, and is it an HTTP proxy?"},
      {"NotAnHttpProxy", std::vector<std::string>(4, "SSH-2.0-OpenSSH\r\n\r\n"), https,
       "ok 0, connect 4",
       "no connection through the proxy (proxy 127.0.0.1:3128: malformed proxy reply: status line "
       "\"SSH-2.0-OpenSSH\"): is the proxy there, and is it an HTTP proxy?"},
      {"CertificateForAnotherName",
       std::vector<std::string>(4, kEstablished),
       {"--url", "https://other.invalid:8443", "--cacert", certificates_.ca()},
       "ok 0, tls 4",
       "TLS failed (tls: name mismatch: "},
      {"Http2ProxyWantsCredentials",
       std::vector<std::string>(4, proxy407),
       {"--url", "https://api.invalid:8443", "--cacert", certificates_.ca(), "--http2"},
       "ok 0, connect 4",
       "no tunnel through the proxy (proxy 127.0.0.1:3128 refused the tunnel to api.invalid:8443: "
       "407 Proxy Authentication Required): does it want credentials (user:password in the proxy "
       "URL), or bar this server?"},
      {"Http2ServerSpeaksHttp11Only",
       std::vector<std::string>(4, kEstablished),
       {"--url", "https://api.invalid:8443", "--cacert", certificates_.ca(), "--http2"},
       "ok 0, protocol 4",
       "the server does not speak HTTP/2 (the server did not pick HTTP/2 by ALPN (it chose "
       "\"http/1.1\")): leave out --http2-prior-knowledge or --http2 to speak HTTP/1.1"},
  };
  for (const FailureCase& c : cases) {
    // Without --http2 an https run first asks the server, through a tunnel of its own,
    // whether it speaks HTTP/2; the proxy answers that tunnel as it answers the others.
    std::vector<std::string> replies = c.replies;
    bool asks = c.args[1].starts_with("https:") &&
                std::find(c.args.begin(), c.args.end(), "--http2") == c.args.end();
    if (asks && !replies.empty()) replies.push_back(replies.back());
    std::unique_ptr<tls_peers::TunnelProxy> proxy;
    if (!replies.empty())
      proxy = std::make_unique<tls_peers::TunnelProxy>(kProxyPort, kTlsPort, replies);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--proxy", "127.0.0.1:3128"});
    e2e::RunResult run = runLoad(args, {}, 4, 1);
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("\noutcomes   " + c.outcome + "\n"), std::string::npos) << c.name << "\n"
                                                                                   << run.out;
    EXPECT_TRUE(run.err.starts_with("device_login load: " + c.cause)) << c.name << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << "\n" << run.err;
    if (proxy) {
      EXPECT_EQ(proxy->heads().size(), replies.size()) << c.name;
    }
  }
}

struct BypassCase {
  std::string name;
  std::string url;
  std::vector<std::string> args;
  std::vector<std::string> variables;
};

// Where the no-proxy rules or the local machine say so, the load goes to the server itself
// (reaching api.invalid by a fixed address) and the proxy sees nothing.
TEST_F(LoadThroughProxy, BypassedAsLoginBypassesIt) {
  const std::string everyProxy = "all_proxy=http://127.0.0.1:3128";
  const std::vector<std::string> fixed = {"--resolve", "api.invalid:8080:127.0.0.1", "--resolve",
                                          "api.invalid:8443:127.0.0.1"};
  const std::vector<BypassCase> cases = {
      {"NoproxyOption", "http://api.invalid:8080", {"--noproxy", "api.invalid"}, {everyProxy}},
      {"NoproxyOptionHttps",
       "https://api.invalid:8443",
       {"--noproxy", ".invalid", "--cacert", certificates_.ca()},
       {everyProxy}},
      {"NoProxyVariable",
       "http://api.invalid:8080",
       {},
       {everyProxy, "no_proxy=other.test,invalid"}},
      {"EmptyProxyOption", "http://api.invalid:8080", {"--proxy", ""}, {everyProxy}},
      {"LocalMachine", "http://127.0.0.1:8080", {"--proxy", "127.0.0.1:3128"}, {}},
  };
  for (const BypassCase& c : cases) {
    tls_peers::TunnelProxy proxy(kProxyPort, kTlsPort, {}, e2e::kClientPort);
    std::vector<std::string> args = {"--url", c.url};
    args.insert(args.end(), fixed.begin(), fixed.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult run = runLoad(args, c.variables);
    EXPECT_EQ(run.exitStatus, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("\noutcomes   ok 20\n"), std::string::npos) << c.name << "\n" << run.out;
    EXPECT_EQ(proxy.accepted(), 0u) << c.name;
  }
}

}  // namespace
