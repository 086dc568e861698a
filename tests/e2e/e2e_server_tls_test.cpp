// The stand-in server's own TLS: device_login logs in over https with the test CA; only TLS
// 1.2 and 1.3 are taken unless --tls-priority says otherwise, so its own check finds no old
// version; under mutual TLS a client without a certificate signed by the client CA is refused
// in the handshake, with the TLS alert that says why, while curl with one is served.
// Certificates are made at test time by certtool.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_client.h"
#include "tests/support/tls_peers.h"

namespace {

const std::string kDeviceLoginPath = std::string(DLT_BUILD_DIR) + "/device_login";

class ServerTlsTest : public ::testing::Test {
 protected:
  ServerTlsTest() : certificates_(folder_) {
    // A client certificate signed by the test CA, and one that signed itself.
    tls_peers::runTool({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile",
                        folder_.file("client.key")});
    tls_peers::writeText(folder_.file("client.tmpl"),
                         "cn = \"device-1\"\ntls_www_client\nsigning_key\nexpiration_days = 2\n");
    tls_peers::runTool({"certtool", "--generate-certificate", "--load-privkey",
                        folder_.file("client.key"), "--load-ca-certificate", certificates_.ca(),
                        "--load-ca-privkey", folder_.file("ca.key"), "--template",
                        folder_.file("client.tmpl"), "--outfile", folder_.file("client.pem")});
    tls_peers::runTool({"certtool", "--generate-self-signed", "--load-privkey",
                        folder_.file("client.key"), "--template", folder_.file("client.tmpl"),
                        "--outfile", folder_.file("self-signed-client.pem")});
  }

  // The server on 127.0.0.1:8080 with its certificate and key and `more` options.
  std::unique_ptr<e2e::Process> startServer(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--tls-cert", certificates_.certificate("good"), "--tls-key",
                                     certificates_.key()};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<e2e::Process>(e2e::kServerPath, e2e::clientEnvironment(), args);
    EXPECT_TRUE(tls_peers::awaitListener(e2e::kClientPort, std::chrono::seconds(10)));
    return server;
  }

  static e2e::RunResult stop(e2e::Process& server) {
    server.sendSignal(SIGTERM);
    e2e::RunResult run = server.finish(std::chrono::seconds(20));
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exitStatus, 0);
    return run;
  }

  static e2e::RunResult run(const std::string& program, const std::vector<std::string>& args) {
    e2e::Process process(program, e2e::clientEnvironment(), args);
    return process.finish(std::chrono::seconds(15));
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_;
};

TEST_F(ServerTlsTest, DeviceLoginGetsATokenOverHttps) {
  std::unique_ptr<e2e::Process> server = startServer({});
  e2e::RunResult login = run(kDeviceLoginPath, {"login", "--url", "https://127.0.0.1:8080",
                                                "--cacert", certificates_.ca()});
  EXPECT_EQ(login.exitStatus, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("\n[OK] Token: "), std::string::npos) << login.out;
  e2e::RunResult plain = run(kDeviceLoginPath, {"login", "--url", "http://127.0.0.1:8080"});
  EXPECT_NE(plain.exitStatus, 0) << "plain http was answered";
  std::string log = stop(*server).err;
  EXPECT_NE(log.find(" POST /v1/auth/login/device HTTP/1.1 200 200 "), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("device_login_server: listening on https://127.0.0.1:8080\n")) << log;
}

// openssl s_client's handshake with the server on 127.0.0.1:8080 in one protocol version
// ("-tls1", "-tls1_3"): true when it completed. The client's own security level is lowered
// so that it offers TLS 1.0 and 1.1 at all: a refusal is the server's.
bool opensslHandshakes(const std::string& version, const std::string& ca) {
  e2e::Process client("/usr/bin/openssl", e2e::environment({}),
                      {"s_client", "-connect", "127.0.0.1:8080", version, "-cipher",
                       "DEFAULT@SECLEVEL=0", "-CAfile", ca, "-verify_return_error"});
  e2e::RunResult run = client.finish(std::chrono::seconds(15));
  return run.exitStatus == 0 && run.out.find("\nNew, TLSv1") != std::string::npos;
}

TEST_F(ServerTlsTest, OnlyTls12AndLaterAreTakenByDefault) {
  {
    std::unique_ptr<e2e::Process> server = startServer({});
    EXPECT_FALSE(opensslHandshakes("-tls1", certificates_.ca()));
    EXPECT_FALSE(opensslHandshakes("-tls1_1", certificates_.ca()));
    EXPECT_TRUE(opensslHandshakes("-tls1_2", certificates_.ca()));
    EXPECT_TRUE(opensslHandshakes("-tls1_3", certificates_.ca()));
    stop(*server);
  }
  // Loosened for a test of clients: GnuTLS's NORMAL takes TLS 1.0 again.
  std::unique_ptr<e2e::Process> loose = startServer({"--tls-priority", "NORMAL"});
  EXPECT_TRUE(opensslHandshakes("-tls1", certificates_.ca()));
  EXPECT_TRUE(opensslHandshakes("-tls1_3", certificates_.ca()));
  stop(*loose);
}

TEST_F(ServerTlsTest, APriorityStringThatGnuTlsRefusesEndsTheStart) {
  e2e::RunResult refused =
      run(e2e::kServerPath, {"--tls-cert", certificates_.certificate("good"), "--tls-key",
                             certificates_.key(), "--tls-priority", "NORMAL:+NO-SUCH-THING"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.starts_with("device_login_server: TLS priorities: "));
  EXPECT_NE(refused.err.find("(at \"+NO-SUCH-THING\")\n"), std::string::npos) << refused.err;
}

// The table row of check's scenario `id`, or "" when the table has none.
std::string row(const std::string& table, const std::string& id) {
  std::size_t at = table.find("\n" + id + " ");
  if (at == std::string::npos) return "";
  std::size_t end = table.find('\n', at + 1);
  return table.substr(at + 1, end - at - 1);
}

// device_login check --strict against the server over TLS: T2 (no TLS 1.0 or 1.1) passes; the
// server's HTTP/1.1 alone (T4) is not this test's concern. Loosened, T2 warns.
TEST_F(ServerTlsTest, ItsOwnCheckFindsNoOldTlsVersion) {
  const std::vector<std::string> args = {
      "check", "--strict", "--url", "https://localhost:8080", "--cacert", certificates_.ca()};
  {
    std::unique_ptr<e2e::Process> server = startServer({});
    e2e::RunResult check = e2e::Process(kDeviceLoginPath, e2e::clientEnvironment(), args)
                               .finish(std::chrono::seconds(60));
    std::string t2 = row(check.out, "T2");
    EXPECT_NE(t2.find("  PASS  "), std::string::npos) << check.out << check.err;
    EXPECT_NE(t2.find("TLS1.0: refused"), std::string::npos) << t2;
    EXPECT_NE(t2.find("TLS1.1: refused"), std::string::npos) << t2;
    // Nothing else warns either: the model server passes its own strict check.
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    stop(*server);
  }
  std::unique_ptr<e2e::Process> loose = startServer({"--tls-priority", "NORMAL"});
  std::string t2 = row(e2e::Process(kDeviceLoginPath, e2e::clientEnvironment(), args)
                           .finish(std::chrono::seconds(60))
                           .out,
                       "T2");
  EXPECT_NE(t2.find("  WARN  "), std::string::npos) << t2;
  EXPECT_NE(t2.find("TLS1.0: handshake completed"), std::string::npos) << t2;
  stop(*loose);
}

TEST_F(ServerTlsTest, MutualTlsRefusesAClientWithoutACertificateInTheHandshake) {
  std::unique_ptr<e2e::Process> server = startServer({"--tls-client-ca", certificates_.ca()});
  e2e::RunResult login = run(kDeviceLoginPath, {"login", "--url", "https://127.0.0.1:8080",
                                                "--cacert", certificates_.ca()});
  EXPECT_EQ(login.exitStatus, 2) << login.out << login.err;
  std::string last = login.out.substr(login.out.rfind('\n', login.out.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("[ERROR] request failed: ")) << login.out;
  EXPECT_EQ(last.find('\n'), last.size() - 1) << "more than one line: " << last;
  e2e::RunResult signedElsewhere =
      run("/usr/bin/curl",
          {"-sS", "--cacert", certificates_.ca(), "--cert", folder_.file("self-signed-client.pem"),
           "--key", folder_.file("client.key"), "https://127.0.0.1:8080/healthz"});
  EXPECT_NE(signedElsewhere.exitStatus, 0) << signedElsewhere.out;
  EXPECT_EQ(signedElsewhere.out, "");
  std::string log = stop(*server).err;
  EXPECT_EQ(log.find("/healthz"), std::string::npos) << "a request got through: " << log;
}

// openssl s_client -msg without a client certificate: the server's alert in `version`.
std::string alertWithoutClientCertificate(const std::string& version, const std::string& ca) {
  e2e::Process client(
      "/usr/bin/openssl", e2e::environment({}),
      {"s_client", "-connect", "127.0.0.1:8080", version, "-CAfile", ca, "-msg", "-ign_eof"});
  e2e::RunResult run = client.finish(std::chrono::seconds(15));
  std::smatch alert;
  if (!std::regex_search(run.out, alert,
                         std::regex(R"(<<< TLS [0-9.]+, Alert \[length 0002\], (.*))"))) {
    return "no alert: " + run.out;
  }
  return alert.str(1);
}

TEST_F(ServerTlsTest, MutualTlsSaysWhyInAnAlert) {
  std::unique_ptr<e2e::Process> server = startServer({"--tls-client-ca", certificates_.ca()});
  EXPECT_EQ(alertWithoutClientCertificate("-tls1_3", certificates_.ca()),
            "fatal certificate_required");
  EXPECT_EQ(alertWithoutClientCertificate("-tls1_2", certificates_.ca()),
            "fatal handshake_failure");
  stop(*server);
}

TEST_F(ServerTlsTest, MutualTlsServesCurlWithACertificateOfTheClientCa) {
  std::unique_ptr<e2e::Process> server = startServer({"--tls-client-ca", certificates_.ca()});
  e2e::RunResult curl = run(
      "/usr/bin/curl", {"-sS", "--cacert", certificates_.ca(), "--cert", folder_.file("client.pem"),
                        "--key", folder_.file("client.key"), "https://127.0.0.1:8080/healthz"});
  EXPECT_EQ(curl.exitStatus, 0) << curl.err;
  EXPECT_EQ(curl.out, "ok");
  stop(*server);
}

TEST_F(ServerTlsTest, TheKeyComesWithTheCertificate) {
  e2e::RunResult alone = run(e2e::kServerPath, {"--tls-cert", certificates_.certificate("good")});
  EXPECT_EQ(alone.exitStatus, 64);
  EXPECT_TRUE(alone.err.starts_with("device_login_server: --tls-cert and --tls-key go together\n"))
      << alone.err;
}

}  // namespace
