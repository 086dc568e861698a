// The main function of every end-to-end test program: before the first test, the program
// moves into a network namespace of its own (tests/support/private_network.h), so that the real
// binaries it starts and the scripted server it runs meet on a loopback no one else uses.
// Listing the tests (--gtest_list_tests, as CTest's discovery does) needs no namespace.
#include <gtest/gtest.h>

#include "tests/support/private_network.h"

namespace {

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { e2e::enterPrivateNetwork(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);
  return RUN_ALL_TESTS();
}
