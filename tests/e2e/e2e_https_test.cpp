// device_login login over https against nginx with certificates made at test time: a trusted
// certificate by name and by address, TLS 1.2, unknown authorities, a wrong name, an expired
// certificate, --insecure; redirects between https and http (no Referer from https to
// http); a missing TLS module; the module found by an installed program.
#include <gtest/gtest.h>

#include <filesystem>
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
constexpr std::string_view kInsecureWarning =
    "device_login login: warning: --insecure: the server's certificate is not checked\n";

// Ports of the nginx sites; each passes requests on to the scripted server on 8080.
constexpr std::uint16_t kGood = 8443;
constexpr std::uint16_t kExpired = 8444;
constexpr std::uint16_t kWrongName = 8445;
constexpr std::uint16_t kUntrusted = 8446;
constexpr std::uint16_t kTls12Only = 8447;

e2e::RunResult runLogin(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"login"};
  all.insert(all.end(), args.begin(), args.end());
  e2e::Process process(program, e2e::clientEnvironment(), all);
  return process.finish(std::chrono::seconds(15));
}

// A reply whose sealed data holds the token "tls-token".
std::string tokenReply() {
  Result<Sealed> sealed =
      aesEncryptWithNonce(R"({"token":"tls-token"})", e2e::kTestSecret, "18d2e5a0b1c2d3e4");
  EXPECT_TRUE(sealed.ok());
  std::string body = R"({"code":200,"message":"ok","data":)" +
                     writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce}) + "}";
  return httpReply(200, "OK", body);
}

std::string redirect(std::string_view location) {
  return httpReply(302, "Found", "", "Location: " + std::string(location) + "\r\n");
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = std::make_unique<tls_peers::Nginx>(
        folder_, certificates_.key(),
        std::vector<tls_peers::Site>{
            {kGood, certificates_.certificate("good")},
            {kExpired, certificates_.certificate("expired")},
            {kWrongName, certificates_.certificate("wrong-name")},
            {kUntrusted, certificates_.certificate("untrusted")},
            {kTls12Only, certificates_.certificate("good"), 8080, "TLSv1.2"},
        });
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  std::unique_ptr<tls_peers::Nginx> nginx_;
};

struct CertificateCase {
  std::string name;
  std::string baseUrl;
  bool trustTestCa;  // --cacert with the test CA; otherwise the system's trust store
  bool insecure;
  std::string lastLine;  // of standard output
  int exitStatus;
};

TEST_F(HttpsTest, CertificateChecks) {
  const std::string ok = "[OK] Token: tls-token\n";
  auto failed = [](const std::string& base, const std::string& cause) {
    return e2e::requestFailed(base + "/v1/auth/login/device", cause);
  };
  const std::vector<CertificateCase> cases = {
      {"TrustedByName", "https://localhost:8443", true, false, ok, 0},
      {"TrustedByAddress", "https://127.0.0.1:8443", true, false, ok, 0},
      {"Tls12", "https://localhost:8447", true, false, ok, 0},
      {"TestCaNotInTheSystemStore", "https://localhost:8443", false, false,
       failed("https://localhost:8443",
              R"(tls: certificate signed by unknown authority (issuer "CN=device-login test CA"))"),
       2},
      {"UnknownAuthority", "https://localhost:8446", true, false,
       failed("https://localhost:8446",
              R"(tls: certificate signed by unknown authority (issuer "CN=nobody's CA"))"),
       2},
      {"WrongName", "https://localhost:8445", true, false,
       failed("https://localhost:8445",
              "tls: name mismatch: certificate is valid for other.example, *.other.example, "
              "10.1.2.3, not localhost"),
       2},
      {"WrongAddress", "https://127.0.0.1:8445", true, false,
       failed("https://127.0.0.1:8445",
              "tls: name mismatch: certificate is valid for other.example, *.other.example, "
              "10.1.2.3, not 127.0.0.1"),
       2},
      {"Expired", "https://localhost:8444", true, false,
       failed("https://localhost:8444",
              "tls: certificate expired (valid until 2020-01-02 00:00:00 UTC)"),
       2},
      {"InsecureWrongName", "https://localhost:8445", true, true, ok, 0},
      {"InsecureExpired", "https://localhost:8444", true, true, ok, 0},
      {"InsecureUnknownAuthority", "https://localhost:8446", false, true, ok, 0},
  };
  for (const CertificateCase& c : cases) {
    scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
    std::vector<std::string> args = {"--url", c.baseUrl};
    if (c.trustTestCa) args.insert(args.end(), {"--cacert", certificates_.ca()});
    if (c.insecure) args.push_back("--insecure");
    e2e::RunResult run = runLogin(kDeviceLoginPath, args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, c.insecure ? std::string(kInsecureWarning) : "") << c.name;
    EXPECT_TRUE(run.out.starts_with("=== 设备登录测试 ===\nServer:     " + c.baseUrl + "\n"))
        << c.name << "\n"
        << run.out;
    ASSERT_GE(run.out.size(), c.lastLine.size()) << c.name;
    EXPECT_EQ(run.out.substr(run.out.size() - c.lastLine.size()), c.lastLine) << c.name;
    // A refused certificate ends the exchange before any request is sent.
    EXPECT_EQ(server.requests().size(), c.exitStatus == 0 ? 1u : 0u) << c.name;
  }
}

TEST_F(HttpsTest, TheReportMatchesThePlainRun) {
  // Over https the report is the one of plain http but for the Server line.
  scripted::Server server({scripted::reply(tokenReply()), scripted::reply(tokenReply())},
                          e2e::kClientPort);
  e2e::RunResult plain = runLogin(kDeviceLoginPath, {});
  e2e::RunResult secure = runLogin(
      kDeviceLoginPath, {"--url", "https://localhost:8443", "--cacert", certificates_.ca()});
  ASSERT_EQ(plain.exitStatus, 0) << plain.out;
  ASSERT_EQ(secure.exitStatus, 0) << secure.out;
  std::string expected = plain.out;
  expected.replace(expected.find("http://127.0.0.1:8080"), 21, "https://localhost:8443");
  expected.replace(expected.find(e2e::printedSealedBody(plain.out)),
                   e2e::printedSealedBody(plain.out).size(), e2e::printedSealedBody(secure.out));
  EXPECT_EQ(secure.out, expected);
  EXPECT_EQ(scripted::parseRequest(server.requests()[1]).body, e2e::printedSealedBody(secure.out));
}

struct RedirectCase {
  std::string name;
  std::string baseUrl;
  std::string location;
  std::vector<std::string> referer;  // of the follow-up request
};

TEST_F(HttpsTest, RedirectsAcrossSchemes) {
  const std::vector<RedirectCase> cases = {
      {"HttpsToHttpSendsNoReferer", "https://localhost:8443", "http://127.0.0.1:8080/next", {}},
      {"HttpsToHttps",
       "https://localhost:8443",
       "https://localhost:8443/next",
       {"https://localhost:8443/v1/auth/login/device"}},
      {"HttpToHttps",
       "http://127.0.0.1:8080",
       "https://127.0.0.1:8443/next",
       {"http://127.0.0.1:8080/v1/auth/login/device"}},
  };
  for (const RedirectCase& c : cases) {
    scripted::Server server({scripted::reply(redirect(c.location)), scripted::reply(tokenReply())},
                            e2e::kClientPort);
    e2e::RunResult run =
        runLogin(kDeviceLoginPath, {"--url", c.baseUrl, "--cacert", certificates_.ca(), "--json"});
    EXPECT_EQ(run.exitStatus, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(R"("redirects":[")" + c.location + "\"]"), std::string::npos)
        << c.name << "\n"
        << run.out;
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    scripted::ParsedRequest followUp = scripted::parseRequest(requests[1]);
    EXPECT_EQ(followUp.target, "/next") << c.name;
    EXPECT_EQ(followUp.values("Referer"), c.referer) << c.name;
  }
}

TEST_F(HttpsTest, JsonNamesTheTlsKind) {
  e2e::RunResult run = runLogin(kDeviceLoginPath, {"--url", "https://localhost:8444", "--cacert",
                                                   certificates_.ca(), "--json"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_TRUE(run.out.starts_with(
      R"json({"outcome":"error","error":"request failed: Post \"https://localhost:8444/v1/auth/login/device\": tls: certificate expired (valid until 2020-01-02 00:00:00 UTC)","error_kind":"tls",)json"))
      << run.out;
}

TEST_F(HttpsTest, WithoutTheTlsModuleOnlyHttpsFails) {
  // A copy of the program with no TLS module beside it.
  std::string copy = folder_.file("device_login");
  std::filesystem::copy_file(kDeviceLoginPath, copy);
  scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
  e2e::RunResult plain = runLogin(copy, {});
  EXPECT_EQ(plain.exitStatus, 0) << plain.out << plain.err;
  EXPECT_TRUE(plain.out.ends_with("[OK] Token: tls-token\n")) << plain.out;

  e2e::RunResult secure =
      runLogin(copy, {"--url", "https://localhost:8443", "--cacert", certificates_.ca()});
  EXPECT_EQ(secure.exitStatus, 2);
  std::string line = e2e::requestFailed("https://localhost:8443/v1/auth/login/device",
                                        "tls: TLS support is not available: cannot load "
                                        "libdl_tls.so (" +
                                            folder_.file("libdl_tls.so"));
  line.pop_back();  // the line goes on with the reasons
  EXPECT_NE(secure.out.find(line), std::string::npos) << secure.out;
}

TEST_F(HttpsTest, InstalledUnderAnyPrefixFindsItsTlsModule) {
  // The install rules into a scratch prefix: bin/device_login finds
  // <libdir>/device_login/libdl_tls.so from its own folder, whatever prefix the build was
  // configured with.
  std::string prefix = folder_.file("prefix");
  e2e::Process install(DLT_CMAKE_COMMAND, {}, {"--install", DLT_BUILD_DIR, "--prefix", prefix});
  e2e::RunResult installed = install.finish(std::chrono::seconds(60));
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
  ASSERT_TRUE(std::filesystem::exists(prefix + "/" DLT_TLS_MODULE_SUBDIR "/libdl_tls.so"))
      << installed.out;
  ASSERT_FALSE(std::filesystem::exists(prefix + "/bin/libdl_tls.so"));

  scripted::Server server({scripted::reply(tokenReply())}, e2e::kClientPort);
  e2e::RunResult run = runLogin(prefix + "/bin/device_login", {"--url", "https://localhost:8443",
                                                               "--cacert", certificates_.ca()});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("[OK] Token: tls-token\n")) << run.out;
}

}  // namespace
