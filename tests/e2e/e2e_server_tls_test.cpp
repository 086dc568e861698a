// The stand-in server's own TLS: device_login logs in over https with the test CA, and under
// mutual TLS a client without a certificate signed by the client CA is refused in the
// handshake while curl with one is served. Certificates are made at test time by certtool.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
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
  EXPECT_EQ(alone.exitStatus, 2);
  EXPECT_TRUE(alone.err.starts_with("device_login_server: --tls-cert and --tls-key go together\n"))
      << alone.err;
}

}  // namespace
