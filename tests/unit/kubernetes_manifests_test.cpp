// The Kubernetes manifests under deploy/kubernetes, validated offline against the Kubernetes
// API schema by an independent reader (tests/readers/node/validate_manifests.js, with the npm
// package kubernetes-models): field types, allowed values and required fields, and every
// container on this version's image. Planted faults (tests/fixtures/kubernetes/planted_faults.yaml)
// must each be reported, so that a validation that passes everything is caught too.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_client.h"

namespace {

const std::string kSource = DLT_SOURCE_DIR;
const std::string kImage = "localhost/device-login-tools:" DLT_VERSION;

class KubernetesManifests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    e2e::RunResult install =
        e2e::Process("/bin/bash", e2e::environment({"PATH=/usr/bin:/bin", "HOME=/tmp"}),
                     {kSource + "/tests/readers/node/install.sh", nodeDir()})
            .finish(std::chrono::minutes(5));
    ASSERT_EQ(install.exitStatus, 0) << install.err;
  }

  static std::string nodeDir() { return std::string(DLT_BUILD_DIR) + "/test-node"; }

  static e2e::RunResult validate(const std::vector<std::string>& files) {
    std::vector<std::string> args = {kSource + "/tests/readers/node/validate_manifests.js",
                                     "--image", kImage};
    args.insert(args.end(), files.begin(), files.end());
    return e2e::Process("/usr/bin/node",
                        e2e::environment({"NODE_PATH=" + nodeDir() + "/node_modules"}), args)
        .finish(std::chrono::minutes(1));
  }
};

TEST_F(KubernetesManifests, TheProjectsAreValid) {
  struct Manifest {
    std::string file;
    int documents;
  };
  const Manifest manifests[] = {
      {"server.yaml", 2}, {"results.yaml", 1}, {"load-job.yaml", 1}, {"merge-job.yaml", 1}};
  std::vector<std::string> files;
  std::string expected;
  for (const Manifest& manifest : manifests) {
    files.push_back(kSource + "/deploy/kubernetes/" + manifest.file);
    expected += files.back() + ": valid (" + std::to_string(manifest.documents) +
                (manifest.documents == 1 ? " document)\n" : " documents)\n");
  }
  e2e::RunResult run = validate(files);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST_F(KubernetesManifests, EachPlantedFaultIsReported) {
  const std::string file = kSource + "/tests/fixtures/kubernetes/planted_faults.yaml";
  const char* const faults[] = {
      "document 2 (Job wrong-type): data/spec/parallelism must be integer",
      "document 3 (Job wrong-mode): data/spec/completionMode must be equal to one of the "
      "allowed values",
      "document 4 (Deployment no-key): data/spec/template/spec/containers/0/env/0/valueFrom/"
      "secretKeyRef must have required property key",
      "document 5 (Job stale-image): container merge runs localhost/device-login-tools:0.0.9, "
      "not localhost/device-login-tools:" DLT_VERSION,
      "document 6: no such kind in the Kubernetes API: batch/v1 Jobs",
      "document 7: Map keys must be unique at line 91, column 3",
  };
  std::string expected;
  for (const char* fault : faults) expected += file + ": " + fault + "\n";
  e2e::RunResult run = validate({file});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.out, expected);
}

}  // namespace
