// The TLS family of `device_login check` (T1 to T3) against nginx over TLS (a CA made at test
// time) in front of the stand-in server: a certificate a year from its end passes and one
// five days from it warns, also under a changed limit; a site that still completes a TLS 1.0
// handshake warns, and is skipped when the system's policy forbids offering it; a plain http
// listener on port 80 that issues tokens (the stand-in server on --port 80) warns, and a
// refused connection there passes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_client.h"
#include "tests/support/tls_peers.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

constexpr std::uint16_t kYear = 8443;    // certificate valid for a year, TLS 1.2 and 1.3
constexpr std::uint16_t kEnding = 8444;  // certificate valid for 5 days
constexpr std::uint16_t kOld = 8445;     // TLS 1.0 and 1.2

std::string base(std::uint16_t port) {
  return "https://localhost:" + std::to_string(port);
}

// The table row of scenario `id`, or "" when the table has none.
std::string row(const std::string& table, const std::string& id) {
  std::size_t at = table.find("\n" + id + " ");
  if (at == std::string::npos) return "";
  std::size_t end = table.find('\n', at + 1);
  return table.substr(at + 1, end - at - 1);
}

bool hasVerdict(const std::string& line, const std::string& verdict) {
  return line.find("  " + verdict + "  ") != std::string::npos;
}

class CheckTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_peers::awaitListener(8080, std::chrono::seconds(10))); }

  e2e::RunResult check(std::uint16_t port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"check", "--url", base(port), "--cacert", certificates_.ca()};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::Process process(kDeviceLogin, e2e::clientEnvironment(), args);
    return process.finish(std::chrono::seconds(60));
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {}};
  tls_peers::Nginx nginx_{
      folder_,
      certificates_.key(),
      {
          // HTTP/2 as well, so that T4 finds h2 picked (it only
          // informs) and each site's warnings are its certificate's or its versions'.
          {kYear, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3", "", "", true},
          {kEnding, certificates_.certificate("ending"), 8080, "TLSv1.2 TLSv1.3", "", "", true},
          {kOld, certificates_.certificate("good"), 8080, "TLSv1 TLSv1.2", "",
           "DEFAULT:@SECLEVEL=0", true},
      }};
};

// certtool's end of validity lies some seconds after the days it is given. T1 shows the days
// and hours left: "4 days 23 hours left".
bool daysLeft(const std::string& line, const std::string& days, const std::string& hours) {
  return std::regex_search(
      line, std::regex(R"(valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, )" + days + " days " +
                       hours + R"( hours? left \(warning under 21\))"));
}

TEST_F(CheckTlsTest, EveryTlsScenarioPassesAgainstAWellKeptSite) {
  e2e::RunResult run = check(kYear);
  std::string t1 = row(run.out, "T1");
  EXPECT_TRUE(hasVerdict(t1, "PASS")) << run.out << run.err;
  EXPECT_TRUE(daysLeft(t1, "36[45]", "\\d{1,2}")) << t1;
  EXPECT_TRUE(hasVerdict(row(run.out, "T2"), "PASS")) << run.out;
  std::string t3 = row(run.out, "T3");
  EXPECT_TRUE(hasVerdict(t3, "PASS")) << run.out;
  EXPECT_NE(t3.find("connection refused"), std::string::npos) << t3;
  EXPECT_TRUE(hasVerdict(row(run.out, "T4"), "INFO")) << run.out;
}

TEST_F(CheckTlsTest, CertificateNearItsEndWarns) {
  e2e::RunResult run = check(kEnding);
  std::string t1 = row(run.out, "T1");
  EXPECT_TRUE(hasVerdict(t1, "WARN")) << run.out << run.err;
  // Made valid for 5 days minutes ago: 4 days 23 hours (or 5 days 0 hours) left.
  EXPECT_TRUE(daysLeft(t1, "4", "23") || daysLeft(t1, "5", "0")) << t1;
  EXPECT_NE(run.out.find(" 1 warnings"), std::string::npos) << run.out;

  // The limit is the user's: under 3 days, five days left pass; a year's certificate warns
  // under 400.
  std::string limited = row(check(kEnding, {"--cert-warn-days", "3"}).out, "T1");
  EXPECT_TRUE(hasVerdict(limited, "PASS")) << limited;
  std::string long_limit = row(check(kYear, {"--cert-warn-days", "400"}).out, "T1");
  EXPECT_TRUE(hasVerdict(long_limit, "WARN")) << long_limit;
}

TEST_F(CheckTlsTest, Tls10HandshakeWarns) {
  e2e::RunResult run = check(kOld);
  std::string t2 = row(run.out, "T2");
  EXPECT_TRUE(hasVerdict(t2, "WARN")) << run.out << run.err;
  EXPECT_NE(t2.find("TLS1.0: handshake completed (TLS1.0"), std::string::npos) << t2;
  EXPECT_EQ(t2.find("TLS1.1: handshake completed"), std::string::npos) << t2;
  // Every version tried is in the evidence with its result, the refused one too.
  EXPECT_NE(t2.find("; TLS1.1: refused ("), std::string::npos) << t2;

  // And in --json, each version is a case of its own.
  e2e::RunResult json = check(kOld, {"--json"});
  std::size_t t2Json = json.out.find(R"({"id":"T2",)");
  ASSERT_NE(t2Json, std::string::npos) << json.out;
  std::string t2Object = json.out.substr(t2Json, json.out.find(R"({"id":"T3",)") - t2Json);
  EXPECT_NE(t2Object.find(R"("cases":[{"label":"TLS1.0","expected":"a refused handshake",)"
                          R"("as_expected":false,"evidence":"handshake completed (TLS1.0)"),
            std::string::npos)
      << t2Object;
  EXPECT_NE(t2Object.find(R"({"label":"TLS1.1","expected":"a refused handshake",)"
                          R"("as_expected":true,"evidence":"refused ()"),
            std::string::npos)
      << t2Object;
}

// A system policy that forbids the old versions (GnuTLS's system priority file): the client
// cannot ask, so T2 cannot tell, and says so instead of passing.
TEST_F(CheckTlsTest, OldVersionsThatTheSystemWillNotOfferAreSkipped) {
  std::string policy = folder_.file("priority.cfg");
  tls_peers::writeText(policy,
                       "[overrides]\ndisabled-version = tls1.0\ndisabled-version = tls1.1\n");
  std::vector<std::string> env = e2e::clientEnvironment();
  env.push_back("GNUTLS_SYSTEM_PRIORITY_FILE=" + policy);
  e2e::Process process(kDeviceLogin, env,
                       {"check", "--url", base(kOld), "--cacert", certificates_.ca()});
  e2e::RunResult run = process.finish(std::chrono::seconds(60));
  std::string t2 = row(run.out, "T2");
  EXPECT_TRUE(hasVerdict(t2, "SKIP")) << run.out << run.err;
  EXPECT_NE(t2.find("cannot offer the old versions, so cannot tell: TLS1.0: tls: this system's "
                    "TLS library does not offer TLS1.0"),
            std::string::npos)
      << t2;
  EXPECT_TRUE(hasVerdict(row(run.out, "M1"), "PASS")) << run.out;
}

TEST_F(CheckTlsTest, PlainHttpOnPort80ThatIssuesTokensWarns) {
  e2e::Process plain(e2e::kServerPath, e2e::clientEnvironment(), {"--port", "80"});
  if (!tls_peers::awaitListener(80, std::chrono::seconds(10))) {
    GTEST_SKIP() << "cannot listen on port 80 here (no private network namespace)";
  }
  e2e::RunResult run = check(kYear);
  std::string t3 = row(run.out, "T3");
  EXPECT_TRUE(hasVerdict(t3, "WARN")) << run.out << run.err;
  EXPECT_NE(t3.find("plain http issued a token: HTTP 200"), std::string::npos) << t3;
}

// An http URL has no TLS side: the family stays out of the table.
TEST_F(CheckTlsTest, NoTlsScenariosForHttp) {
  e2e::Process process(kDeviceLogin, e2e::clientEnvironment(),
                       {"check", "--url", "http://127.0.0.1:8080"});
  e2e::RunResult run = process.finish(std::chrono::seconds(60));
  EXPECT_TRUE(hasVerdict(row(run.out, "M1"), "PASS")) << run.out << run.err;
  EXPECT_EQ(row(run.out, "T1"), "");
  EXPECT_EQ(row(run.out, "T3"), "");
}

}  // namespace
