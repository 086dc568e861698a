// The due times of an open-loop schedule: request i is due when the integral of the rate
// reaches i, within a nanosecond, however far into a long ramp.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tools/device_login/load/schedule.h"

namespace device_login {
namespace {

struct Case {
  const char* stages;
  std::uint64_t requests;  // in the whole ramp
};

TEST(LoadSchedule, EachRequestIsDueWhenTheIntegralReachesIt) {
  const Case cases[] = {
      {"30s:100,60s:1000,30s:0", 1500 + 33000 + 15000},
      {"2s:200,2s:200,2s:0", 800},
      {"10s:0,10s:100,10s:100", 500 + 1000},  // a first stage at rest sends nothing
      {"1h:50000,1h:50000", 90'000'000 + 180'000'000},
      {"5s:10,5s:10.5", 77},  // a rate that barely changes: 25 + 51.25, so i < 76.25
  };
  for (const Case& c : cases) {
    Result<std::vector<RampStage>> stages = parseStages(c.stages);
    ASSERT_TRUE(stages.ok()) << c.stages;
    ArrivalSchedule schedule(stages.value);
    EXPECT_EQ(schedule.rampRequests(), c.requests) << c.stages;
    std::int64_t previous = -1;
    for (std::uint64_t i = 0; i < c.requests; i += 1 + c.requests / 997) {
      std::int64_t due = schedule.dueNanos(i);
      EXPECT_GE(due, previous) << c.stages << " " << i;
      previous = due;
      // The integral up to the due time is the index; the rate bounds how far a nanosecond
      // moves it.
      double reached = schedule.arrivalsBy(static_cast<double>(due) / 1e9);
      EXPECT_NEAR(reached, static_cast<double>(i), 1e-3) << c.stages << " " << i;
    }
    std::int64_t last = schedule.dueNanos(c.requests - 1);
    EXPECT_LT(static_cast<double>(last) / 1e9, schedule.length()) << c.stages;
  }
}

TEST(LoadSchedule, AConstantRateIsIOverR) {
  ArrivalSchedule schedule(300);
  EXPECT_EQ(schedule.dueNanos(0), 0);
  EXPECT_EQ(schedule.dueNanos(3), 10'000'000);
  EXPECT_EQ(schedule.dueNanos(300ULL * 86400), 86400LL * 1'000'000'000);
}

// Stages take durations and rates as every option does (text/value_units.h).
TEST(LoadSchedule, StagesInEveryUnit) {
  const std::pair<const char*, std::vector<RampStage>> cases[] = {
      {"30:100", {{30, 100}}},
      {"30s:100/s", {{30, 100}}},
      {"1m30s:6000/m,500ms:0", {{90, 100}, {0.5, 0}}},
      {"1h:3600/h", {{3600, 1}}},
  };
  for (const auto& [text, expected] : cases) {
    Result<std::vector<RampStage>> stages = parseStages(text);
    ASSERT_TRUE(stages.ok()) << text << ": " << stages.error.message();
    ASSERT_EQ(stages.value.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_DOUBLE_EQ(stages.value[i].seconds, expected[i].seconds) << text;
      EXPECT_DOUBLE_EQ(stages.value[i].rate, expected[i].rate) << text;
    }
  }
}

TEST(LoadSchedule, StagesThatDoNotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"30x:100", "--stages: \"30x:100\": the duration is not 30s, 2m or 1h"},
      {"30s", "--stages: \"30s\": not DURATION:RATE"},
      {"30s:-1", "--stages: \"30s:-1\": the rate is not a number of requests per second"},
      {"0s:100", "--stages: \"0s:100\": the duration is not 30s, 2m or 1h"},
      {"30s:100,", "--stages: \"\": not DURATION:RATE"},
      {"30s:0,10s:0", "--stages: every rate is 0"},
      {"1m30:100", "--stages: \"1m30:100\": the duration is not 30s, 2m or 1h"},
      {"1e400s:100", "--stages: \"1e400s:100\": the duration is not 30s, 2m or 1h"},
      {"30s:100/d", "--stages: \"30s:100/d\": the rate is not a number of requests per second"},
      {"30s:1e400", "--stages: \"30s:1e400\": the rate is not a number of requests per second"},
  };
  for (const auto& [text, message] : cases) {
    Result<std::vector<RampStage>> stages = parseStages(text);
    ASSERT_FALSE(stages.ok()) << text;
    EXPECT_EQ(stages.error.message(), message);
    EXPECT_EQ(stages.error.kind(), ErrorKind::usage);
  }
}

}  // namespace
}  // namespace device_login
