// Proxy selection: the no_proxy matcher, loopback detection, proxy URLs, the environment's
// variables and overrides, the choice per target; the CONNECT request and the reading of
// the proxy's reply to it.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/proxy_tunnel.h"

namespace {

TEST(NoProxy, Entries) {
  struct Case {
    std::string list;
    std::string host;
    bool exempt;
  };
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"*", "10.0.0.1", true},
      {"a.test, *", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"EXAMPLE.COM", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil.test", false},
      {"example.com", "com", false},
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "example.com", true},
      {"example.com.", "www.example.com", true},
      {"example.com", "www.example.com.", true},
      {"  a.test ,\texample.com  ", "example.com", true},
      {"a.test,,b.test", "b.test", true},
      {",", "example.com", false},
      {".", "example.com", false},
      {"*.", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"10.0.0.1", "::ffff:10.0.0.1", false},
      {"example.com", "10.0.0.1", false},
      {"10.0.0.1", "10.0.0.1.example.com", false},
      {"1.example.com", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy::isExempt(c.list, c.host), c.exempt) << "\"" << c.list << "\" / " << c.host;
  }
}

TEST(IsLocal, TheLocalMachine) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"localhost.example.com", false},
      {"notlocalhost", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::1", true},
      {"0:0::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"example.invalid", false},
      {"", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(proxy::isLocal(host), local) << host;
}

TEST(ProxyUrl, Parsed) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string hostPort;
    std::string authorization;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "proxy.test", 3128, "proxy.test:3128", ""},
      {"proxy.test:3128", "proxy.test", 3128, "proxy.test:3128", ""},
      {"proxy.test", "proxy.test", 1080, "proxy.test:1080", ""},
      {"HTTP://proxy.test/", "proxy.test", 1080, "proxy.test:1080", ""},
      {"http://[::1]:8888", "::1", 8888, "[::1]:8888", ""},
      {"http://[::1]", "::1", 1080, "[::1]:1080", ""},
      {"http://user:secret@proxy.test:3128", "proxy.test", 3128, "proxy.test:3128",
       "Basic dXNlcjpzZWNyZXQ="},
      {"http://us%40er:p%3Ass@proxy.test:1", "proxy.test", 1, "proxy.test:1",
       "Basic dXNAZXI6cDpzcw=="},  // us@er:p:ss
      {"http://user@proxy.test:1", "proxy.test", 1, "proxy.test:1", "Basic dXNlcjo="},
      {"http://user:a:b@proxy.test:1", "proxy.test", 1, "proxy.test:1", "Basic dXNlcjphOmI="},
  };
  for (const Case& c : cases) {
    Result<proxy::Proxy> parsed = proxy::parseProxyUrl(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.host, c.host) << c.text;
    EXPECT_EQ(parsed.value.port, c.port) << c.text;
    EXPECT_EQ(parsed.value.hostPort, c.hostPort) << c.text;
    EXPECT_EQ(parsed.value.authorization, c.authorization) << c.text;
  }
}

TEST(ProxyUrl, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://proxy.test:1080",
       "unsupported proxy scheme \"socks5\" in \"socks5://proxy.test:1080\""},
      {"https://proxy.test", "unsupported proxy scheme \"https\" in \"https://proxy.test\""},
      {"http://proxy.test:x", "invalid proxy URL \"http://proxy.test:x\": invalid port \":x\""},
      {"http://u:secret@proxy test:1",
       "invalid proxy URL \"http://u:***@proxy test:1\": invalid host \"proxy test\""},
      {"http://", "invalid proxy URL \"http://\": missing host"},
  };
  for (const auto& [text, message] : cases) {
    Result<proxy::Proxy> parsed = proxy::parseProxyUrl(text);
    EXPECT_EQ(parsed.error.message(), message) << text;
    EXPECT_EQ(parsed.error.kind(), ErrorKind::usage) << text;
  }
}

// A stand-in environment for fromEnvironment().
std::map<std::string, std::string>* environment = nullptr;
const char* fakeGetenv(const char* name) {
  auto found = environment->find(name);
  return found == environment->end() ? nullptr : found->second.c_str();
}

TEST(ProxyEnvironment, Variables) {
  struct Case {
    std::map<std::string, std::string> variables;
    proxy::Settings expected;
  };
  const Case cases[] = {
      {{}, {"", "", ""}},
      {{{"http_proxy", "h1"}, {"https_proxy", "s1"}, {"no_proxy", "n1"}}, {"h1", "s1", "n1"}},
      {{{"HTTP_PROXY", "H"}, {"HTTPS_PROXY", "S"}, {"NO_PROXY", "N"}}, {"H", "S", "N"}},
      {{{"http_proxy", "h"},
        {"HTTP_PROXY", "H"},
        {"https_proxy", "s"},
        {"HTTPS_PROXY", "S"},
        {"no_proxy", "n"},
        {"NO_PROXY", "N"}},
       {"h", "s", "n"}},
      {{{"all_proxy", "a"}}, {"a", "a", ""}},
      {{{"ALL_PROXY", "A"}, {"https_proxy", "s"}}, {"A", "s", ""}},
      {{{"all_proxy", "a"}, {"ALL_PROXY", "A"}}, {"a", "a", ""}},
      // An empty variable is set: it means no proxy, not "look further".
      {{{"http_proxy", ""}, {"HTTP_PROXY", "H"}}, {"", "", ""}},
      // Run as a CGI script, HTTP_PROXY may come from a request's "Proxy:" header.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "H"}}, {"", "", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "h"}}, {"h", "", ""}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> variables = c.variables;
    environment = &variables;
    proxy::Settings settings = proxy::fromEnvironment(fakeGetenv);
    EXPECT_EQ(settings.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(settings.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(settings.noProxy, c.expected.noProxy);
  }
  environment = nullptr;
}

TEST(ProxyEnvironment, Overrides) {
  proxy::Settings fromEnvironment{"h", "s", "n"};
  proxy::Settings same = proxy::withOverrides(fromEnvironment, std::nullopt, std::nullopt);
  EXPECT_EQ(same.httpProxy, "h");
  EXPECT_EQ(same.httpsProxy, "s");
  EXPECT_EQ(same.noProxy, "n");
  proxy::Settings both = proxy::withOverrides(fromEnvironment, "p:1", "");
  EXPECT_EQ(both.httpProxy, "p:1");
  EXPECT_EQ(both.httpsProxy, "p:1");
  EXPECT_EQ(both.noProxy, "");
  proxy::Settings none = proxy::withOverrides(fromEnvironment, "", "x.test");
  EXPECT_EQ(none.httpProxy, "");
  EXPECT_EQ(none.httpsProxy, "");
  EXPECT_EQ(none.noProxy, "x.test");
}

TEST(ProxyChoice, PerTarget) {
  proxy::Settings settings{"http://hp.test:3128", "http://sp.test:3129",
                           "skip.invalid, 10.0.0.0/8"};
  struct Case {
    std::string url;
    std::string via;  // hostPort of the proxy, "" for direct
  };
  const Case cases[] = {
      {"http://api.invalid/x", "hp.test:3128"},
      {"https://api.invalid/x", "sp.test:3129"},
      {"http://skip.invalid/", ""},
      {"https://a.skip.invalid/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "hp.test:3128"},
      {"http://127.0.0.1:8080/", ""},
      {"https://127.0.0.1:8443/", ""},
      {"http://localhost/", ""},
      {"http://[::1]:8080/", ""},
      {"https://127.9.9.9/", ""},
  };
  for (const Case& c : cases) {
    Result<url::HttpUrl> target = url::parseHttpUrl(c.url, url::Schemes::httpAndHttps);
    ASSERT_TRUE(target.ok()) << c.url;
    Result<std::optional<proxy::Proxy>> chosen = proxy::choose(settings, target.value);
    ASSERT_TRUE(chosen.ok()) << c.url << ": " << chosen.error.message();
    EXPECT_EQ(chosen.value ? chosen.value->hostPort : "", c.via) << c.url;
  }
  // Only a proxy that is used must be a valid URL.
  proxy::Settings broken{"http://bad host/", "", ""};
  Result<url::HttpUrl> local = url::parseHttpUrl("http://127.0.0.1/");
  EXPECT_TRUE(proxy::choose(broken, local.value).ok());
  Result<url::HttpUrl> remote = url::parseHttpUrl("http://api.invalid/");
  EXPECT_EQ(proxy::choose(broken, remote.value).error.message(),
            "invalid proxy URL \"http://bad host/\": invalid host \"bad host\"");
}

TEST(Tunnel, ConnectRequest) {
  EXPECT_EQ(proxy::connectRequest("api.invalid:443", ""),
            "CONNECT api.invalid:443 HTTP/1.1\r\nHost: api.invalid:443\r\n\r\n");
  EXPECT_EQ(proxy::connectRequest("[::1]:8443", "Basic dTpw"),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic "
            "dTpw\r\n\r\n");
}

using State = proxy::TunnelReply::State;

struct TunnelCase {
  std::string name;
  std::string bytes;
  bool finish;  // the connection ends after the bytes
  State state;
  int status;
  std::string reason;
  std::string error;
};

// The reply, fed whole and then in every split into two pieces, gives the same outcome.
void checkTunnelReply(const TunnelCase& c) {
  for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
    proxy::TunnelReply reply;
    std::string_view bytes = c.bytes;
    State state = reply.feed(bytes.substr(0, split));
    if (split < bytes.size()) state = reply.feed(bytes.substr(split));
    if (c.finish) state = reply.finish();
    ASSERT_EQ(state, c.state) << c.name << " split at " << split;
    EXPECT_EQ(reply.status(), c.status) << c.name;
    EXPECT_EQ(reply.reason(), c.reason) << c.name;
    EXPECT_EQ(reply.error().message(), c.error) << c.name;
    if (reply.error()) {
      EXPECT_EQ(reply.error().kind(), ErrorKind::proxy) << c.name;
    }
  }
}

TEST(Tunnel, Replies) {
  const TunnelCase cases[] = {
      {"Established", "HTTP/1.1 200 Connection established\r\n\r\n", false, State::established, 200,
       "Connection established", ""},
      {"EstablishedWithFields", "HTTP/1.0 200 OK\r\nVia: 1.1 p\r\nX: y\r\n\r\n", false,
       State::established, 200, "OK", ""},
      {"BareLineFeeds", "HTTP/1.1 200 OK\nVia: p\n\n", false, State::established, 200, "OK", ""},
      {"NoReason", "HTTP/1.1 200\r\n\r\n", false, State::established, 200, "", ""},
      {"OtherSuccess", "HTTP/1.1 204 No Content\r\n\r\n", false, State::established, 204,
       "No Content", ""},
      {"InterimSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false,
       State::established, 200, "OK", ""},
      {"Refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", false, State::refused,
       403, "Forbidden", ""},
      {"AuthenticationRequired",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       State::refused, 407, "Proxy Authentication Required", ""},
      {"RedirectIsARefusal", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", false, State::refused,
       302, "Found", ""},
      {"ReasonControlBytes", std::string("HTTP/1.1 502 Bad\x01Gate\xffway\r\n\r\n"), false,
       State::refused, 502, "Bad?Gate?way", ""},
      {"Incomplete", "HTTP/1.1 200 OK\r\n", false, State::more, 0, "", ""},
      {"ClosedBeforeReply", "", true, State::failed, 0, "",
       "proxy closed the connection before replying to CONNECT"},
      {"ClosedInsideHead", "HTTP/1.1 200 OK\r\nVia: p\r\n", true, State::failed, 0, "",
       "proxy closed the connection before replying to CONNECT"},
      {"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, State::failed, 0, "",
       "malformed proxy reply: status line \"SSH-2.0-OpenSSH\""},
      {"HttpTwo", "HTTP/2 200\r\n\r\n", false, State::failed, 0, "",
       "malformed proxy reply: status line \"HTTP/2 200\""},
      {"ShortStatus", "HTTP/1.1 20 OK\r\n\r\n", false, State::failed, 0, "",
       "malformed proxy reply: status line \"HTTP/1.1 20 OK\""},
      {"StatusRunsOn", "HTTP/1.1 2000\r\n\r\n", false, State::failed, 0, "",
       "malformed proxy reply: status line \"HTTP/1.1 2000\""},
      {"StatusZero", "HTTP/1.1 099 Odd\r\n\r\n", false, State::failed, 99, "Odd",
       "malformed proxy reply: status 99"},
      {"DataAfterEstablished", "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", false, State::failed, 200,
       "OK", "proxy sent data before the tunnel was used"},
  };
  for (const TunnelCase& c : cases) checkTunnelReply(c);
}

TEST(Tunnel, OversizedHead) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() <= proxy::kMaxTunnelReplyBytes) head += "X-Filler: 0123456789abcdef\r\n";
  proxy::TunnelReply reply;
  EXPECT_EQ(reply.feed(head), State::failed);
  EXPECT_EQ(reply.error().message(), "proxy reply head over 65536 bytes");
  // Interim replies count towards the same bound.
  std::string interim;
  while (interim.size() <= proxy::kMaxTunnelReplyBytes) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  proxy::TunnelReply many;
  EXPECT_EQ(many.feed(interim + "HTTP/1.1 200 OK\r\n\r\n"), State::failed);
  EXPECT_EQ(many.error().message(), "proxy reply head over 65536 bytes");
  // Just within the bound.
  std::string fits = "HTTP/1.1 200 OK\r\n";
  fits += "X: " + std::string(proxy::kMaxTunnelReplyBytes - fits.size() - 3 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), proxy::kMaxTunnelReplyBytes);
  proxy::TunnelReply exact;
  EXPECT_EQ(exact.feed(fits), State::established);
}

TEST(Tunnel, BytesAfterTheOutcome) {
  proxy::TunnelReply established;
  EXPECT_EQ(established.feed("HTTP/1.1 200 OK\r\n\r\n"), State::established);
  EXPECT_EQ(established.feed("x"), State::failed);
  EXPECT_EQ(established.error().message(), "proxy sent data before the tunnel was used");
  proxy::TunnelReply refused;
  EXPECT_EQ(refused.feed("HTTP/1.1 403 Forbidden\r\n\r\n"), State::refused);
  EXPECT_EQ(refused.feed("body"), State::refused);
  EXPECT_EQ(refused.finish(), State::refused);
}

}  // namespace
