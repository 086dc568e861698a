// The request options that login, check and load share, against nginx over TLS (a CA made at
// test time) in front of the stand-in server, which wants the app id "other": the same options
// get a token from each subcommand; client certificates in PEM, encrypted PEM and PKCS#12
// against a site that requires one, with the passphrase from the environment or a file;
// --resolve reaching a name that no resolver knows, with the certificate checked against it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_client.h"
#include "tests/support/tls_peers.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";
constexpr std::string_view kToken = "[OK] Token: ";
constexpr std::string_view kPassphrase = "client-pass-42";

// nginx sites, each in front of the stand-in server on 8080.
constexpr std::uint16_t kSite = 8443;        // certificate for localhost and 127.0.0.1
constexpr std::uint16_t kNamed = 8448;       // certificate for login.example.invalid only
constexpr std::uint16_t kClientCert = 8449;  // requires a client certificate

const std::string kBase = "https://localhost:" + std::to_string(kSite);

e2e::RunResult run(const std::vector<std::string>& args,
                   std::vector<std::string> extraEnvironment = {}) {
  extraEnvironment.push_back("DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret));
  e2e::Process process(kDeviceLogin, e2e::environment(extraEnvironment), args);
  return process.finish(std::chrono::seconds(60));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RequestOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeClientCredentials();
    makeNamedCertificate();
    nginx_ = std::make_unique<tls_peers::Nginx>(
        folder_, certificates_.key(),
        std::vector<tls_peers::Site>{
            // HTTP/2 too, as check's T4 wants.
            {kSite, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3", "", "", true},
            {kNamed, folder_.file("named.pem"), 8080, "TLSv1.2 TLSv1.3", "", "", true},
            {kClientCert, certificates_.certificate("good"), 8080, "TLSv1.2 TLSv1.3",
             certificates_.ca(), "", true},
        });
    ASSERT_TRUE(tls_peers::awaitListener(8080, std::chrono::seconds(10)));
  }

  // The options every run needs: the CA and the app id the server wants.
  std::vector<std::string> trusted() const {
    return {"--cacert", certificates_.ca(), "--app-id", "other"};
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {"--app-id", "other"}};
  std::unique_ptr<tls_peers::Nginx> nginx_;

 private:
  // client.pem and client.key signed by the test CA; client-encrypted.key (PKCS#8 under the
  // passphrase) and client.p12 (the bundle under the passphrase).
  void makeClientCredentials() {
    const std::string key = folder_.file("client.key");
    tls_peers::runTool({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key});
    tls_peers::writeText(folder_.file("client.tmpl"),
                         "cn = \"device 1\"\ntls_www_client\nsigning_key\nexpiration_days = 2\n");
    signWithTestCa(key, "client.tmpl", "client.pem");
    tls_peers::runTool({"certtool", "--to-p8", "--load-privkey", key, "--password",
                        std::string(kPassphrase), "--outfile",
                        folder_.file("client-encrypted.key")});
    tls_peers::runTool({"certtool", "--to-p12", "--load-privkey", key, "--load-certificate",
                        folder_.file("client.pem"), "--p12-name", "device 1", "--password",
                        std::string(kPassphrase), "--outder", "--outfile",
                        folder_.file("client.p12")});
  }

  // named.pem: the server key's certificate for login.example.invalid alone.
  void makeNamedCertificate() {
    tls_peers::writeText(folder_.file("named.tmpl"),
                         "cn = \"login.example.invalid\"\ndns_name = \"login.example.invalid\"\n"
                         "tls_www_server\nsigning_key\nexpiration_days = 365\n");
    signWithTestCa(certificates_.key(), "named.tmpl", "named.pem");
  }

  void signWithTestCa(const std::string& key, const std::string& tmpl, const std::string& out) {
    tls_peers::runTool({"certtool", "--generate-certificate", "--load-privkey", key,
                        "--load-ca-certificate", certificates_.ca(), "--load-ca-privkey",
                        folder_.file("ca.key"), "--template", folder_.file(tmpl), "--outfile",
                        folder_.file(out)});
  }
};

TEST_F(RequestOptionsTest, LoginCheckAndLoadGetTokensWithTheSameOptions) {
  e2e::RunResult login = run(concat({"login", "--url", kBase}, trusted()));
  EXPECT_EQ(login.exitStatus, 0) << login.out << login.err;
  EXPECT_NE(login.out.find(kToken), std::string::npos) << login.out;

  e2e::RunResult check = run(concat({"check", "--url", kBase, "--strict"}, trusted()));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;

  e2e::RunResult load = run(concat({"load", "--url", kBase, "--requests", "20"}, trusted()));
  EXPECT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_NE(load.out.find("outcomes   ok 20\n"), std::string::npos) << load.out;
}

// Without the app id the server wants, the first login of check fails.
TEST_F(RequestOptionsTest, CheckWithoutTheAppIdFailsTheLogin) {
  e2e::RunResult check = run({"check", "--url", kBase, "--cacert", certificates_.ca()});
  EXPECT_EQ(check.exitStatus, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("M1 "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("FAIL"), std::string::npos) << check.out;
}

// Every request of a load is its own device when the identifier holds {n}; the stand-in
// server refuses nothing for it, and login numbers its one request 1.
TEST_F(RequestOptionsTest, NumberedIdentifiers) {
  e2e::RunResult login =
      run(concat({"login", "--url", kBase, "--identifier", "bench-{n}"}, trusted()));
  EXPECT_NE(login.out.find("Identifier: bench-1\n"), std::string::npos) << login.out;
  e2e::RunResult load = run(concat(
      {"load", "--url", kBase, "--identifier", "bench-{n}", "--requests", "10", "--threads", "2"},
      trusted()));
  EXPECT_NE(load.out.find("outcomes   ok 10\n"), std::string::npos) << load.out << load.err;
}

struct ClientCertificateCase {
  std::string name;
  std::vector<std::string> options;    // besides --url and the trusted ones; files in the folder
  std::vector<std::string> variables;  // "{folder}" stands for the scratch folder
  int exitStatus;
  std::string errStart;  // the start of standard error; "" when nothing is written there
};

TEST_F(RequestOptionsTest, ClientCertificates) {
  const std::string pass = "DEVICE_LOGIN_KEY_PASSWORD=" + std::string(kPassphrase);
  const std::string wrongPass = "DEVICE_LOGIN_KEY_PASSWORD=not-" + std::string(kPassphrase);
  tls_peers::writeText(folder_.file("passphrase"), std::string(kPassphrase) + "\n");
  const std::string passFile = "DEVICE_LOGIN_KEY_PASSWORD_FILE={folder}/passphrase";
  const std::string wrongPem =
      "device_login login: --cert: tls: cannot open the client certificate and key "
      "\"{folder}/client-encrypted.key\": wrong or missing passphrase (the passphrase comes "
      "from DEVICE_LOGIN_KEY_PASSWORD or the file named by DEVICE_LOGIN_KEY_PASSWORD_FILE)\n";
  const std::string wrongP12 =
      "device_login login: --cert: tls: cannot open the PKCS#12 bundle \"{folder}/client.p12\": "
      "wrong or missing passphrase (the passphrase comes from DEVICE_LOGIN_KEY_PASSWORD or the "
      "file named by DEVICE_LOGIN_KEY_PASSWORD_FILE)\n";
  const std::vector<ClientCertificateCase> cases = {
      {"Pem", {"--cert", "client.pem", "--key", "client.key"}, {}, 0, ""},
      {"EncryptedPem", {"--cert", "client.pem", "--key", "client-encrypted.key"}, {pass}, 0, ""},
      {"EncryptedPemPassphraseFile",
       {"--cert", "client.pem", "--key", "client-encrypted.key"},
       {passFile},
       0,
       ""},
      {"EncryptedPemWrongPassphrase",
       {"--cert", "client.pem", "--key", "client-encrypted.key"},
       {wrongPass},
       64,
       wrongPem},
      {"EncryptedPemNoPassphrase",
       {"--cert", "client.pem", "--key", "client-encrypted.key"},
       {},
       64,
       wrongPem},
      {"Pkcs12", {"--cert", "client.p12", "--cert-type", "P12"}, {pass}, 0, ""},
      {"Pkcs12WrongPassphrase",
       {"--cert", "client.p12", "--cert-type", "P12"},
       {wrongPass},
       64,
       wrongP12},
      {"Pkcs12NoPassphrase", {"--cert", "client.p12", "--cert-type", "P12"}, {}, 64, wrongP12},
  };
  auto inFolder = [this](std::string text) {
    for (std::size_t at; (at = text.find("{folder}")) != std::string::npos;)
      text.replace(at, 8, folder_.path());
    return text;
  };
  const std::string url = "https://localhost:" + std::to_string(kClientCert);
  for (const ClientCertificateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = concat({"login", "--url", url}, trusted());
    for (const std::string& option : c.options)
      args.push_back(option.starts_with("--") || option == "P12" ? option : folder_.file(option));
    std::vector<std::string> variables;
    for (const std::string& variable : c.variables) variables.push_back(inFolder(variable));
    e2e::RunResult login = run(args, variables);
    EXPECT_EQ(login.exitStatus, c.exitStatus) << login.out << login.err;
    EXPECT_EQ(login.err, inFolder(c.errStart));
    if (c.exitStatus == 0) {
      EXPECT_NE(login.out.find(kToken), std::string::npos) << login.out;
    }
    EXPECT_EQ(login.out.find(kPassphrase), std::string::npos);
    EXPECT_EQ(login.err.find(kPassphrase), std::string::npos);
  }
  // Without a certificate nginx refuses the request itself.
  e2e::RunResult without = run(concat({"login", "--url", url}, trusted()));
  EXPECT_EQ(without.out.find(kToken), std::string::npos) << without.out;
  // check and load offer the certificate too.
  const std::vector<std::string> pem = {"--cert", folder_.file("client.pem"), "--key",
                                        folder_.file("client.key")};
  e2e::RunResult check = run(concat(concat({"check", "--url", url, "--strict"}, trusted()), pem));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  e2e::RunResult load =
      run(concat(concat({"load", "--url", url, "--requests", "5"}, trusted()), pem));
  EXPECT_NE(load.out.find("outcomes   ok 5\n"), std::string::npos) << load.out << load.err;
}

// login.example.invalid is known to no resolver: --resolve gives its address, and the
// certificate is checked against that name, not against the address.
TEST_F(RequestOptionsTest, ResolveKeepsTheNameForTheCertificate) {
  const std::string named = "https://login.example.invalid:" + std::to_string(kNamed);
  const std::string resolveNamed = "login.example.invalid:" + std::to_string(kNamed) + ":127.0.0.1";
  e2e::RunResult login =
      run(concat({"login", "--url", named, "--resolve", resolveNamed, "-v"}, trusted()));
  EXPECT_EQ(login.exitStatus, 0) << login.out << login.err;
  // The site speaks HTTP/2: the name travels as :authority.
  EXPECT_NE(login.err.find("> :authority: login.example.invalid:8448\n"), std::string::npos)
      << login.err;

  e2e::RunResult check =
      run(concat({"check", "--url", named, "--resolve", resolveNamed, "--strict"}, trusted()));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  e2e::RunResult load = run(
      concat({"load", "--url", named, "--resolve", resolveNamed, "--requests", "5"}, trusted()));
  EXPECT_NE(load.out.find("outcomes   ok 5\n"), std::string::npos) << load.out << load.err;

  // The same name sent to the site whose certificate does not hold it.
  const std::string other = "https://login.example.invalid:" + std::to_string(kSite);
  e2e::RunResult mismatch =
      run(concat({"login", "--url", other, "--resolve",
                  "login.example.invalid:" + std::to_string(kSite) + ":127.0.0.1"},
                 trusted()));
  EXPECT_EQ(mismatch.exitStatus, 2);
  EXPECT_NE(mismatch.out.find("tls: name mismatch: certificate is valid for localhost, "
                              "api.invalid, 127.0.0.1, ::1, not login.example.invalid"),
            std::string::npos)
      << mismatch.out;
}

TEST(RequestOptionsCommandLine, UsageErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"login", "--resolve", "a.example:443"},
       "device_login login: --resolve: expected HOST:PORT:ADDRESS, got 'a.example:443'\n"},
      {{"check", "--resolve", "a.example:0:127.0.0.1"},
       "device_login check: --resolve: '0' is not a port (1-65535)\n"},
      {{"load", "--resolve", "a.example:443:nowhere"},
       "device_login load: --resolve: 'nowhere' is not an IP address\n"},
      {{"login", "--key", "/dev/null"}, "device_login login: --key requires --cert\n"},
      {{"load", "--cert", "/dev/null", "--cert-type", "DER"},
       "device_login load: --cert-type: expected PEM or P12, got 'DER'\n"},
      // A proxy URL that cannot be used, its password hidden.
      {{"load", "--proxy", "socks5://u:pw@127.0.0.1:1080"},
       "device_login load: --proxy: unsupported proxy scheme \"socks5\" in "
       "\"socks5://u:***@127.0.0.1:1080\"\n"},
      {{"lgin"},
       "device_login: unknown subcommand \"lgin\"; subcommands: login, check, load, merge\n"},
      {{}, "device_login: a subcommand is required; subcommands: login, check, load, merge\n"},
      // The URL is checked before anything is sealed or printed.
      {{"login", "--url", "127.0.0.1:18080"},
       "device_login login: --url: invalid URL \"127.0.0.1:18080/v1/auth/login/device\": invalid "
       "protocol scheme \"127.0.0.1\"\n"},
  };
  for (const Case& c : cases) {
    e2e::RunResult result = run(c.args);
    const std::string shown = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(result.exitStatus, 64) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

}  // namespace
