// The OCI image run as a cluster runs it: built from this build's Debian package
// (deploy/image/build.sh), then under podman the stand-in server and three generators given
// JOB_COMPLETION_INDEX 0, 1 and 2 as Kubernetes gives it to the pods of an Indexed Job, one
// --start-at, their logs on a shared folder, and the merge step of deploy/kubernetes. Also
// what the image is: a non-root user, device_login as the entry point, and https through
// the TLS module that device_login loads at run time.
//
// podman runs with a storage of its own under a scratch folder, the runc runtime and
// --network host, which is the test's own network namespace (tests/e2e/e2e_main.cpp). It needs
// root; elsewhere the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/load_log_counts.h"
#include "tests/support/run_client.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/tls_peers.h"
#include "text/json_reader.h"

namespace {

using std::chrono::seconds;

const std::string kBuild = DLT_BUILD_DIR;
const std::string kSource = DLT_SOURCE_DIR;
const std::string kImage = "localhost/device-login-tools:" DLT_VERSION;
constexpr const char* kPodman = "/usr/bin/podman";
// The image's user (deploy/image/build.sh).
constexpr uid_t kImageUser = 10001;

// The run: 300 requests a second for 4 s, split across three generators.
constexpr int kRate = 300;
constexpr int kSeconds = 4;
constexpr int kGenerators = 3;

// podman with everything of its own under `folder`: storage (vfs: plain copies, nothing
// mounted that could outlive the test), run state and temporary files. Every container it
// runs is removed at the end.
class Podman {
 public:
  explicit Podman(std::string folder) : folder_(std::move(folder)) {}
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;
  ~Podman() { run({"rm", "--all", "--force", "--time", "0"}, seconds(60)); }

  // The options that go before every podman subcommand, build.sh's included.
  std::vector<std::string> globalOptions() const {
    return {"--root",           folder_ + "/storage",
            "--runroot",        folder_ + "/run",
            "--tmpdir",         folder_ + "/tmp",
            "--storage-driver", "vfs",
            "--runtime",        "runc",
            "--cgroup-manager", "cgroupfs",
            "--events-backend", "none"};
  }

  // The environment of podman and of build.sh: the secret that `--env DEVICE_LOGIN_SECRET`
  // passes on to a container, so that it never stands on a command line.
  std::vector<std::string> environment() const {
    return e2e::environment({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + folder_,
                             "TMPDIR=" + folder_ + "/tmp",
                             "DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret)});
  }

  // `podman run` of the image as a pod runs it: removed at its end, the host's network
  // (here the test's namespace), explicit limits (the runtime sets none of its own), killed
  // after two minutes whatever happens to the test. `options` go before the image, `args`
  // after it (to the entry point).
  std::vector<std::string> runArgs(const std::vector<std::string>& options,
                                   const std::vector<std::string>& args) const {
    std::vector<std::string> all = globalOptions();
    for (const char* each :
         {"run", "--rm", "--network", "host", "--ulimit", "nofile=4096:4096", "--ulimit",
          "nproc=4096:4096", "--timeout", "120", "--env", "DEVICE_LOGIN_SECRET"}) {
      all.emplace_back(each);
    }
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(kImage);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  e2e::RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
    std::vector<std::string> all = globalOptions();
    all.insert(all.end(), args.begin(), args.end());
    return e2e::Process(kPodman, environment(), all).finish(bound);
  }

  std::unique_ptr<e2e::Process> start(const std::vector<std::string>& args) const {
    return std::make_unique<e2e::Process>(kPodman, environment(), args);
  }

  e2e::RunResult runImage(const std::vector<std::string>& options,
                          const std::vector<std::string>& args) {
    return e2e::Process(kPodman, environment(), runArgs(options, args)).finish(seconds(60));
  }

 private:
  std::string folder_;
};

std::int64_t jsonInteger(const std::string& json, const char* key) {
  std::int64_t value = -1;
  EXPECT_FALSE(json::readRecord(json, {{key, &value}})) << json;
  return value;
}

class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "podman's containers here need root";
#if defined(DLT_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the image is made from the release build's package";
#endif
    ASSERT_EQ(::access(kPodman, X_OK), 0) << "no podman (./dev.sh installs it)";
    for (const char* sub : {"/tmp", "/results", "/package"}) {
      std::filesystem::create_directories(folder_.path() + sub);
    }
    // The containers' user writes the logs: the folder is its, as a volume with fsGroup is.
    ASSERT_EQ(::chown(results().c_str(), kImageUser, kImageUser), 0);
    // The scratch folder is the test's alone (0700); the containers' user passes through it.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  }

  // The shared folder of the logs, /results in the containers.
  std::string results() const {
    return folder_.file("results");
  }

  // device_login merge of `logs` (paths in the containers) with `options`, in a container.
  e2e::RunResult merge(const std::vector<std::string>& logs,
                       const std::vector<std::string>& options) {
    std::vector<std::string> args = {"merge"};
    args.insert(args.end(), logs.begin(), logs.end());
    args.insert(args.end(), options.begin(), options.end());
    return podman_.runImage({"--volume", results() + ":/results"}, args);
  }

  // Builds the Debian package of this build (cpack, as ./dev.sh package does) and the image
  // from it (deploy/image/build.sh, as ./dev.sh image does) in the test's own storage.
  void buildImage() {
    e2e::RunResult package = e2e::Process("/usr/bin/cpack", podman_.environment(),
                                          {"-G", "DEB", "--config", kBuild + "/CPackConfig.cmake",
                                           "-B", folder_.file("package")})
                                 .finish(seconds(120));
    ASSERT_EQ(package.exitStatus, 0) << package.out << package.err;
    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.file("package"))) {
      if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << package.out;
    std::vector<std::string> args = {kSource + "/deploy/image/build.sh", deb,
                                     folder_.file("image")};
    for (const std::string& option : podman_.globalOptions()) args.push_back(option);
    e2e::RunResult built =
        e2e::Process("/bin/bash", podman_.environment(), args).finish(seconds(120));
    ASSERT_EQ(built.exitStatus, 0) << built.out << built.err;
    ASSERT_EQ(built.out, kImage + "\n") << built.err;
  }

  // The image's server over https on 8443 and device_login logging in to it.
  void httpsLogin() {
    std::filesystem::create_directories(folder_.file("certs"));
    tls_peers::ScratchFolder scratch;
    tls_peers::Certificates certificates(scratch);
    for (const std::string& file :
         {certificates.ca(), certificates.certificate("good"), certificates.key()}) {
      std::filesystem::path path(file);
      std::filesystem::copy_file(path, folder_.file("certs/" + path.filename().string()));
    }
    // The key is the containers' user's to read.
    ASSERT_EQ(::chown(folder_.file("certs/server.key").c_str(), kImageUser, kImageUser), 0);
    const std::vector<std::string> certs = {"--volume", folder_.file("certs") + ":/certs:ro"};
    std::vector<std::string> serverOptions = certs;
    serverOptions.insert(serverOptions.end(), {"--entrypoint", "/usr/bin/device_login_server"});
    std::unique_ptr<e2e::Process> server = podman_.start(podman_.runArgs(
        serverOptions, {"--port", "8443", "--tls-cert", "/certs/good.pem", "--tls-key",
                        "/certs/server.key", "--log-file", "/dev/null"}));
    ASSERT_TRUE(tls_peers::awaitListener(8443, seconds(30))) << server->finish(seconds(1)).err;
    e2e::RunResult trusted = podman_.runImage(
        certs, {"login", "--url", "https://127.0.0.1:8443", "--cacert", "/certs/ca.pem"});
    EXPECT_EQ(trusted.exitStatus, 0) << trusted.out << trusted.err;
    EXPECT_NE(trusted.out.find("\n[OK] Token: "), std::string::npos) << trusted.out;
    e2e::RunResult unknown = podman_.runImage({}, {"login", "--url", "https://127.0.0.1:8443"});
    EXPECT_EQ(unknown.exitStatus, 2) << unknown.out << unknown.err;
    EXPECT_NE(unknown.out.find("tls: certificate signed by unknown authority (issuer "
                               "\"CN=device-login test CA\")"),
              std::string::npos)
        << unknown.out << unknown.err;
    server->sendSignal(SIGTERM);
    EXPECT_EQ(server->finish(seconds(30)).exitStatus, 0);
  }

  tls_peers::ScratchFolder folder_;
  Podman podman_{folder_.path()};
};

TEST_F(Image, RunsAsAClusterRunsIt) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(buildImage());
  auto built = std::chrono::steady_clock::now();

  // What the image is: its user, entry point and working folder; the program inside.
  e2e::RunResult config = podman_.run(
      {"image", "inspect", "--format",
       "{{.Config.User}} {{json .Config.Entrypoint}} {{.Config.WorkingDir}} {{.Size}}", kImage},
      seconds(30));
  ASSERT_EQ(config.exitStatus, 0) << config.err;
  EXPECT_TRUE(config.out.starts_with("10001:10001 [\"/usr/bin/device_login\"] /home/loader "))
      << config.out;
  std::string size = config.out.substr(config.out.rfind(' ') + 1);  // "16794981\n"
  std::printf("image %s, %s bytes unpacked\n", kImage.c_str(),
              size.substr(0, size.find('\n')).c_str());
  e2e::RunResult version = podman_.runImage({}, {"--version"});
  EXPECT_EQ(version.out, "device_login " DLT_VERSION "\n") << version.err;

  // https: device_login loads its TLS module, and the module GnuTLS, from inside the image.
  // Without --cacert it trusts the image's CA bundle (a bundle it cannot find or read is an
  // error of its own), which does not hold the test CA.
  ASSERT_NO_FATAL_FAILURE(httpsLogin());

  // The stand-in server from the image, listening where the generators' pods would find it.
  std::unique_ptr<e2e::Process> server = podman_.start(
      podman_.runArgs({"--name", "server", "--entrypoint", "/usr/bin/device_login_server"},
                      {"--address", "0.0.0.0", "--port", "8080", "--log-file", "/dev/null"}));
  ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, seconds(30)))
      << server->finish(seconds(1)).err;

  // Three generators, each with its completion index, all starting at one instant.
  char startAt[32];
  std::snprintf(
      startAt, sizeof startAt, "%.3f",
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
          2.5);
  std::vector<std::unique_ptr<e2e::Process>> generators;
  for (int k = 0; k < kGenerators; ++k) {
    generators.push_back(podman_.start(podman_.runArgs(
        {"--env", "JOB_COMPLETION_INDEX=" + std::to_string(k), "--volume", results() + ":/results"},
        {"load", "--url=http://127.0.0.1:8080", "--rate=" + std::to_string(kRate),
         "--duration=" + std::to_string(kSeconds), "--segment=auto/" + std::to_string(kGenerators),
         "--start-at=" + std::string(startAt), "--connections=4",
         "--hdr-log=/results/seg-" + std::to_string(k) + ".hlog", "--json"})));
  }
  std::vector<std::string> logs;
  for (int k = 0; k < kGenerators; ++k) {
    e2e::RunResult generator = generators[k]->finish(seconds(60));
    EXPECT_EQ(generator.exitStatus, 0) << generator.err;
    EXPECT_EQ(jsonInteger(generator.out, "requests"), kRate * kSeconds / kGenerators)
        << generator.out;
    logs.push_back(results() + "/seg-" + std::to_string(k) + ".hlog");
    struct stat status {};
    ASSERT_EQ(::stat(logs.back().c_str(), &status), 0) << logs.back();
    EXPECT_EQ(status.st_uid, kImageUser) << "a generator ran as uid " << status.st_uid;
  }

  // The merge step: the three logs are one run, complete; its thresholds hold.
  const std::vector<std::string> all = {"/results/seg-0.hlog", "/results/seg-1.hlog",
                                        "/results/seg-2.hlog"};
  e2e::RunResult merged = merge(all, {"--threshold=error_rate<0.1%", "--threshold=rate>=297/s",
                                      "--html=/results/merged.html", "--json"});
  EXPECT_EQ(merged.exitStatus, 0) << merged.out << merged.err;
  EXPECT_EQ(jsonInteger(merged.out, "requests"), kRate * kSeconds) << merged.out;
  EXPECT_NE(merged.out.find("\"partial\":false"), std::string::npos) << merged.out;
  EXPECT_TRUE(std::filesystem::exists(results() + "/merged.html"));
  // Every full second within 2 % of the target: the segments interleave, never in phase.
  std::map<int, long> counts = load_log::countsPerSecond(logs);
  std::string perSecond;
  for (int second = 0; second < kSeconds; ++second) {
    perSecond += " " + std::to_string(counts[second]);
    EXPECT_NEAR(counts[second], kRate, kRate * 0.02) << "second " << second;
  }
  std::printf("merged requests per second:%s\n", perSecond.c_str());

  // A breached threshold fails the merge step (status 3), as it fails the Job; a missing
  // segment is refused (status 2).
  e2e::RunResult breached = merge(all, {"--threshold=rate>=301/s"});
  EXPECT_EQ(breached.exitStatus, 3) << breached.out << breached.err;
  e2e::RunResult partial = merge({"/results/seg-0.hlog", "/results/seg-2.hlog"}, {});
  EXPECT_EQ(partial.exitStatus, 2) << partial.out;
  EXPECT_EQ(partial.err,
            "device_login merge: segments missing: 1/3 (given /results/seg-0.hlog, "
            "/results/seg-2.hlog); --allow-partial merges them anyway\n");

  server->sendSignal(SIGTERM);
  e2e::RunResult stopped = server->finish(seconds(30));
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_TRUE(stopped.err.starts_with("device_login_server: listening on http://0.0.0.0:8080\n"))
      << stopped.err;
  auto ended = std::chrono::steady_clock::now();
  std::printf("image built in %.1f s, whole test %.1f s\n",
              std::chrono::duration<double>(built - started).count(),
              std::chrono::duration<double>(ended - started).count());
}

}  // namespace
