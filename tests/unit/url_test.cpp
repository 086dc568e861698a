// URL splitting, reference resolution and http URL parsing.
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Resolution {
  std::string_view base;
  std::string_view reference;
  std::string_view expected;
};

constexpr std::string_view kRfcBase = "http://a/b/c/d;p?q";

// RFC 3986 section 5.4.1 (normal examples) and 5.4.2 (abnormal examples), then the cases
// a redirect meets.
constexpr Resolution kResolutions[] = {
    {kRfcBase, "g:h", "g:h"},
    {kRfcBase, "g", "http://a/b/c/g"},
    {kRfcBase, "./g", "http://a/b/c/g"},
    {kRfcBase, "g/", "http://a/b/c/g/"},
    {kRfcBase, "/g", "http://a/g"},
    {kRfcBase, "//g", "http://g"},
    {kRfcBase, "?y", "http://a/b/c/d;p?y"},
    {kRfcBase, "g?y", "http://a/b/c/g?y"},
    {kRfcBase, "#s", "http://a/b/c/d;p?q#s"},
    {kRfcBase, "g#s", "http://a/b/c/g#s"},
    {kRfcBase, "g?y#s", "http://a/b/c/g?y#s"},
    {kRfcBase, ";x", "http://a/b/c/;x"},
    {kRfcBase, "g;x", "http://a/b/c/g;x"},
    {kRfcBase, "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {kRfcBase, "", "http://a/b/c/d;p?q"},
    {kRfcBase, ".", "http://a/b/c/"},
    {kRfcBase, "./", "http://a/b/c/"},
    {kRfcBase, "..", "http://a/b/"},
    {kRfcBase, "../", "http://a/b/"},
    {kRfcBase, "../g", "http://a/b/g"},
    {kRfcBase, "../..", "http://a/"},
    {kRfcBase, "../../", "http://a/"},
    {kRfcBase, "../../g", "http://a/g"},
    // Abnormal examples.
    {kRfcBase, "../../../g", "http://a/g"},
    {kRfcBase, "../../../../g", "http://a/g"},
    {kRfcBase, "/./g", "http://a/g"},
    {kRfcBase, "/../g", "http://a/g"},
    {kRfcBase, "g.", "http://a/b/c/g."},
    {kRfcBase, ".g", "http://a/b/c/.g"},
    {kRfcBase, "g..", "http://a/b/c/g.."},
    {kRfcBase, "..g", "http://a/b/c/..g"},
    {kRfcBase, "./../g", "http://a/b/g"},
    {kRfcBase, "./g/.", "http://a/b/c/g/"},
    {kRfcBase, "g/./h", "http://a/b/c/g/h"},
    {kRfcBase, "g/../h", "http://a/b/c/h"},
    {kRfcBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {kRfcBase, "g;x=1/../y", "http://a/b/c/y"},
    {kRfcBase, "g?y/./x", "http://a/b/c/g?y/./x"},
    {kRfcBase, "g?y/../x", "http://a/b/c/g?y/../x"},
    {kRfcBase, "g#s/./x", "http://a/b/c/g#s/./x"},
    {kRfcBase, "g#s/../x", "http://a/b/c/g#s/../x"},
    {kRfcBase, "http:g", "http:g"},  // strict: a scheme makes the reference absolute
    // Redirect Locations against the login URL.
    {"http://127.0.0.1:8080/v1/auth/login/device", "/v2/login", "http://127.0.0.1:8080/v2/login"},
    {"http://127.0.0.1:8080/v1/auth/login/device", "next",
     "http://127.0.0.1:8080/v1/auth/login/next"},
    {"http://127.0.0.1:8080/v1/auth/login/device", "../../x?a=1", "http://127.0.0.1:8080/v1/x?a=1"},
    {"http://127.0.0.1:8080/v1/auth/login/device", "//[::1]:9/p", "http://[::1]:9/p"},
    {"http://127.0.0.1:8080/v1/auth/login/device", "https://h/p", "https://h/p"},
    {"http://127.0.0.1:8080/v1/auth/login/device", "HTTP://H/./a/../b", "HTTP://H/b"},
    {"http://127.0.0.1:8080/v1/auth/login/device?q#f", "?r",
     "http://127.0.0.1:8080/v1/auth/login/device?r"},
    {"http://127.0.0.1:8080/v1/auth/login/device?q#f", "",
     "http://127.0.0.1:8080/v1/auth/login/device?q"},
    // A base with an authority and an empty path merges under "/".
    {"http://a", "g", "http://a/g"},
    {"http://a?q", "?", "http://a?"},
    {"http://a/b", "//c", "http://c"},
};

TEST(ResolveReference, Table) {
  for (const Resolution& c : kResolutions) {
    EXPECT_EQ(url::resolveReference(c.base, c.reference), c.expected)
        << "base " << c.base << " reference " << c.reference;
  }
}

TEST(RemoveDotSegments, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/c/./../../g", "/a/g"},  // RFC 3986 section 5.2.4
      {"mid/content=5/../6", "mid/6"},
      {"", ""},
      {"/", "/"},
      {".", ""},
      {"..", ""},
      {"/.", "/"},
      {"/..", "/"},
      {"/../../..", "/"},
      {"a/..", "/"},
      {"../a", "a"},
      {"/a/./b/../../c/", "/c/"},
      {"//a//..//b", "//a//b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url::removeDotSegments(in), out) << in;
}

TEST(Split, KeepsAbsentApartFromEmpty) {
  url::Reference empty = url::split("http://h?#");
  EXPECT_EQ(empty.scheme, "http");
  EXPECT_TRUE(empty.hasAuthority);
  EXPECT_EQ(empty.authority, "h");
  EXPECT_EQ(empty.path, "");
  EXPECT_TRUE(empty.hasQuery);
  EXPECT_TRUE(empty.hasFragment);
  EXPECT_EQ(url::recompose(empty), "http://h?#");

  url::Reference absent = url::split("rel/p");
  EXPECT_EQ(absent.scheme, "");
  EXPECT_FALSE(absent.hasAuthority);
  EXPECT_FALSE(absent.hasQuery);
  EXPECT_FALSE(absent.hasFragment);
  EXPECT_EQ(absent.path, "rel/p");

  // A colon after the first slash does not make a scheme.
  EXPECT_EQ(url::split("./g:h").scheme, "");
  EXPECT_EQ(url::split(":x").scheme, "");
}

struct GoodUrl {
  std::string_view text;
  std::string_view host;
  int port;
  std::string_view hostPort;
  std::string_view target;
};

TEST(IsScheme, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http", true},   {"HTTP", true}, {"a", true},          {"git+ssh", true},
      {"a-b.c9", true}, {"", false},    {"ht tp", false},     {"1http", false},
      {"+a", false},    {"h_t", false}, {"127.0.0.1", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(url::isScheme(text), valid) << text;
}

TEST(ParseHttpUrl, Accepted) {
  const GoodUrl cases[] = {
      {"http://127.0.0.1:8080/v1/auth/login/device", "127.0.0.1", 8080, "127.0.0.1:8080",
       "/v1/auth/login/device"},
      {"http://localhost", "localhost", 80, "localhost", "/"},
      {"HTTP://Example.COM:80?x=1", "Example.COM", 80, "Example.COM:80", "/?x=1"},
      {"http://h:/p", "h", 80, "h", "/p"},
      {"http://[::1]:8080/p?q#frag", "::1", 8080, "[::1]:8080", "/p?q"},
      {"http://[::1]/", "::1", 80, "[::1]", "/"},
      {"http://[fe80::1%25eth0]:1/", "fe80::1%eth0", 1, "[fe80::1%25eth0]:1", "/"},
      {"http://user:pw@h:65535/a", "h", 65535, "h:65535", "/a"},
      {"http://h/a b/\xc3\xa9?c d|e", "h", 80, "h", "/a%20b/%C3%A9?c%20d%7Ce"},
      {"http://h/%41%2f?%zz", "h", 80, "h", "/%41%2f?%zz"},
      {"http://my%2dhost/", "my-host", 80, "my%2dhost", "/"},
  };
  for (const GoodUrl& c : cases) {
    Result<url::HttpUrl> parsed = url::parseHttpUrl(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.host, c.host) << c.text;
    EXPECT_EQ(parsed.value.port, c.port) << c.text;
    EXPECT_EQ(parsed.value.hostPort, c.hostPort) << c.text;
    EXPECT_EQ(parsed.value.target, c.target) << c.text;
  }
}

TEST(ParseHttpUrl, HttpsWhenAccepted) {
  struct Case {
    std::string_view text;
    bool https;
    int port;
    std::string_view hostPort;
  };
  const Case cases[] = {
      {"https://example.com/x", true, 443, "example.com"},
      {"HTTPS://example.com:8443/x", true, 8443, "example.com:8443"},
      {"https://[::1]/", true, 443, "[::1]"},
      {"http://example.com/x", false, 80, "example.com"},
  };
  for (const Case& c : cases) {
    Result<url::HttpUrl> parsed = url::parseHttpUrl(c.text, url::Schemes::httpAndHttps);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.https, c.https) << c.text;
    EXPECT_EQ(parsed.value.port, c.port) << c.text;
    EXPECT_EQ(parsed.value.hostPort, c.hostPort) << c.text;
    EXPECT_EQ(parsed.value.target, c.text.ends_with("/") ? "/" : "/x") << c.text;
  }
  // Plain HTTP only, by default.
  EXPECT_EQ(url::parseHttpUrl("https://example.com/").error.message(),
            "unsupported protocol scheme \"https\"");
  EXPECT_EQ(url::parseHttpUrl("ftp://h/", url::Schemes::httpAndHttps).error.message(),
            "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(url::parseHttpUrl("HTTPS://h/", url::Schemes::http).error.message(),
            "unsupported protocol scheme \"HTTPS\"");
}

TEST(ParseHttpUrl, Refused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/", "unsupported protocol scheme \"https\""},
      {"ftp://h/", "unsupported protocol scheme \"ftp\""},
      {"/relative", "missing protocol scheme"},
      {"127.0.0.1:8080/x", "invalid protocol scheme \"127.0.0.1\""},
      {"ht tp://h/", "invalid protocol scheme \"ht tp\""},
      {"-http://h/", "invalid protocol scheme \"-http\""},
      {"h_t://h/", "invalid protocol scheme \"h_t\""},
      {"+://h/", "invalid protocol scheme \"+\""},
      {"git+ssh://h/", "unsupported protocol scheme \"git+ssh\""},
      {"http:/x", "missing host"},
      {"http://", "missing host"},
      {"http://:80/", "missing host"},
      {"http://user@/", "missing host"},
      {"http://h\n/", "invalid control character in URL"},
      {std::string_view("http://h/\0", 10), "invalid control character in URL"},
      {"http://h\x7f/", "invalid control character in URL"},
      {"http://a b/", "invalid host \"a b\""},
      {"http://h<>/", "invalid host \"h<>\""},
      {"http://h%zz/", "invalid host \"h%zz\""},
      {"http://[::1/", "invalid IPv6 address \"[::1\""},
      {"http://[::g]/", "invalid IPv6 address \"[::g]\""},
      {"http://[v1.x]/", "invalid IPv6 address \"[v1.x]\""},
      {"http://[::1%eth0]/", "invalid IPv6 address \"[::1%eth0]\""},
      {"http://[::1]x/", "invalid port \"x\""},
      {"http://h:0/", "invalid port \":0\""},
      {"http://h:65536/", "invalid port \":65536\""},
      {"http://h:99999999999999999999/", "invalid port \":99999999999999999999\""},
      {"http://h:8a/", "invalid port \":8a\""},
      {"http://h:-1/", "invalid port \":-1\""},
      {"http://h/%", "invalid URL escape \"%\""},
      {"http://h/a%g1", "invalid URL escape \"%g1\""},
      {"http://h/a%1", "invalid URL escape \"%1\""},
  };
  for (const auto& [text, message] : cases) {
    Result<url::HttpUrl> parsed = url::parseHttpUrl(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error.message(), message) << text;
  }
}

}  // namespace

namespace {

TEST(ShownUrl, HidesThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@h/x", "http://user:***@h/x"},
      {"http://user:@h/x", "http://user:***@h/x"},
      {"http://a:b:c@h:1/x?q#f", "http://a:***@h:1/x?q#f"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h:8080/x@y:z", "http://h:8080/x@y:z"},
      {"/relative:x@y", "/relative:x@y"},
      {"//u:p@h/x", "//u:***@h/x"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(url::withoutPassword(text), shown) << text;
}

TEST(ShownUrl, EscapesAsTheRequestLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a b/\xc3\xbc?q=|{}#\\", "http://h/a%20b/%C3%BC?q=%7C%7B%7D#%5C"},
      {"http://u:p@h/%41\xff", "http://u:***@h/%41%FF"},
      {"http://127.0.0.1:8080/v1/auth/login/device", "http://127.0.0.1:8080/v1/auth/login/device"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(url::escapedForDisplay(text), shown) << text;
}

}  // namespace
