// The stand-in server's replay guard: first uses pass, second uses are refused, memory stays
// within its capacity and forgetting never lets a replay through.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/device_login_server/replay_guard.h"

namespace {

using server::ReplayGuard;
using Verdict = ReplayGuard::Verdict;

}  // namespace

namespace server {
void PrintTo(ReplayGuard::Verdict verdict, std::ostream* out) {
  constexpr const char* kNames[] = {"first use", "replayed", "too old"};
  *out << kNames[static_cast<int>(verdict)];
}
}  // namespace server

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'700'000'000 * kSecond;
constexpr std::int64_t kWindow = 300 * kSecond;

// A step of a scenario: a nonce offered at a time and the verdict expected.
struct Step {
  std::int64_t nonce;
  std::int64_t now;
  Verdict verdict;
  std::size_t sizeAfter;
};

struct Scenario {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

class ReplayGuardTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReplayGuardTest, GivesEachVerdict) {
  const Scenario& s = GetParam();
  ReplayGuard guard(s.capacity, kWindow);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    EXPECT_EQ(guard.admit(step.nonce, step.now), step.verdict) << "step " << i;
    EXPECT_EQ(guard.size(), step.sizeAfter) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ReplayGuardTest,
    ::testing::Values(
        Scenario{"SecondUseIsAReplay",
                 10,
                 {{kNow, kNow, Verdict::firstUse, 1},
                  {kNow, kNow, Verdict::replayed, 1},
                  {kNow, kNow + kSecond, Verdict::replayed, 1}}},
        Scenario{"NoncesOneNanosecondApartAreDistinct",
                 10,
                 {{kNow, kNow, Verdict::firstUse, 1},
                  {kNow + 1, kNow, Verdict::firstUse, 2},
                  {kNow - 1, kNow, Verdict::firstUse, 3},
                  {kNow + 1, kNow, Verdict::replayed, 3}}},
        Scenario{"NoncesThatLeftTheWindowAreForgotten",
                 10,
                 {{kNow, kNow, Verdict::firstUse, 1},
                  {kNow + kSecond, kNow, Verdict::firstUse, 2},
                  // 300.5 s later the first has left the window, the second not yet.
                  {kNow + 2 * kSecond, kNow + kWindow + kSecond / 2, Verdict::firstUse, 2}}},
        Scenario{"WhenFullTheOldestIsForgottenAndNoncesAsOldAreRefused",
                 2,
                 {{kNow + 10, kNow, Verdict::firstUse, 1},
                  {kNow + 20, kNow, Verdict::firstUse, 2},
                  {kNow + 30, kNow, Verdict::firstUse, 2},  // forgets kNow + 10
                  {kNow + 10, kNow, Verdict::tooOld, 2},    // a replay, told by the floor
                  {kNow + 5, kNow, Verdict::tooOld, 2},     // older than the forgotten one
                  {kNow + 15, kNow, Verdict::firstUse, 2},  // forgets kNow + 15 itself
                  {kNow + 15, kNow, Verdict::tooOld, 2},
                  {kNow + 20, kNow, Verdict::replayed, 2},
                  {kNow + 40, kNow, Verdict::firstUse, 2}}},  // forgets kNow + 20
        Scenario{"OneNonceOfRoom",
                 1,
                 {{kNow, kNow, Verdict::firstUse, 1},
                  {kNow, kNow, Verdict::replayed, 1},
                  {kNow + 1, kNow, Verdict::firstUse, 1},
                  {kNow, kNow, Verdict::tooOld, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayGuardTest, MemoryStaysWithinTheCapacity) {
  ReplayGuard guard(1000, kWindow);
  for (std::int64_t i = 0; i < 100'000; ++i) {
    ASSERT_EQ(guard.admit(kNow + i, kNow), Verdict::firstUse) << i;
  }
  EXPECT_EQ(guard.size(), 1000u);
  EXPECT_EQ(guard.admit(kNow + 99'999, kNow), Verdict::replayed);
  EXPECT_EQ(guard.admit(kNow + 98'999, kNow), Verdict::tooOld);
  EXPECT_EQ(guard.admit(kNow + 99'000, kNow), Verdict::replayed);
}

TEST(ReplayGuardTest, ThreadsSendingTheSameNoncesGetOneFirstUseEach) {
  ReplayGuard guard(100'000, kWindow);
  constexpr int kThreads = 4;
  constexpr int kNonces = 5000;
  std::vector<int> firstUses(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNonces; ++i) {
        if (guard.admit(kNow + i, kNow) == Verdict::firstUse) ++firstUses[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  for (int count : firstUses) total += count;
  EXPECT_EQ(total, kNonces);
}

}  // namespace
