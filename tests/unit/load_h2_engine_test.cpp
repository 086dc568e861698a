// The load engine over HTTP/2 against scripted h2c servers that answer stream by stream:
// how many streams it runs at once (--streams, the server's SETTINGS_MAX_CONCURRENT_STREAMS
// and a change of it), the outcome of each stream (a reset, a body over the limit, no reply
// in time), a connection lost with requests on it, and a GOAWAY.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/url.h"
#include "tests/support/h2_frames.h"
#include "tests/support/h2_stream_server.h"
#include "tools/device_login/load/engine.h"

namespace {

using namespace std::chrono_literals;
using device_login::Outcome;

// A login reply the engine reads as a refusal: proof that the stream's reply arrived whole.
const std::string kRefusal = R"({"code":401,"message":"unknown device"})";

struct Ran {
  device_login::LoadTotals totals;
  device_login::OutcomeCounts outcomes;
  std::string firstError;
};

struct RunSettings {
  int streams = 100;
  std::uint64_t requests = 12;
  std::chrono::milliseconds timeout = 5000ms;
  std::uint64_t maxBody = 1 << 20;
  double rate = 10000;
};

// An open loop (by default at 10000 per second: all requests due at once), on one
// connection.
Ran runAgainst(const h2script::StreamServer& server, const RunSettings& given) {
  device_login::LoadSettings settings;
  settings.target.url = url::parseHttpUrl(server.url("/v1/auth/login/device")).value;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage storage{};
  std::memcpy(&storage, &address, sizeof address);
  settings.target.addresses.push_back(storage);
  settings.request.secret = "a secret of the tests";
  settings.request.userAgent = "load-test";
  settings.schedule.rate = given.rate;
  settings.schedule.requests = given.requests;
  settings.shape.connections = 1;
  settings.shape.http2 = true;
  settings.shape.streams = given.streams;
  settings.request.timeout = given.timeout;
  settings.request.maxBody = given.maxBody;
  Ran run;
  Result<device_login::LoadTotals> totals =
      device_login::runLoad(settings, [&run](const device_login::LoadInterval& interval) {
        run.outcomes.add(interval.outcomes);
        if (run.firstError.empty()) run.firstError = interval.firstError;
      });
  EXPECT_TRUE(totals.ok()) << totals.error.message();
  if (totals.ok()) run.totals = totals.value;
  return run;
}

struct StreamsCase {
  std::string name;
  std::uint32_t serverMax;  // SETTINGS_MAX_CONCURRENT_STREAMS at first
  int streams;              // --streams
  std::uint32_t loweredTo;  // announced with the first replies; 0: never
};

class LoadHttp2Streams : public ::testing::TestWithParam<StreamsCase> {};

// The server answers only once as many streams wait as the client may run at once: a client
// that ran fewer would stall until its timeout, one that ran more is caught in the count.
TEST_P(LoadHttp2Streams, RunsAsManyAsAllowedAtOnce) {
  const StreamsCase& c = GetParam();
  std::size_t allowed = std::min<std::size_t>(c.serverMax, static_cast<std::size_t>(c.streams));
  std::size_t mostAfterLowering = 0;
  h2script::StreamServer server(
      {{h2frames::kMaxConcurrentStreams, c.serverMax}}, [&](h2script::Connection& connection) {
        if (c.loweredTo != 0 && connection.requests > allowed)
          mostAfterLowering = std::max(mostAfterLowering, connection.waiting.size());
        std::size_t batch =
            c.loweredTo != 0 && connection.requests > allowed ? c.loweredTo : allowed;
        if (connection.waiting.size() < batch) return h2script::Answer{};
        std::string lower;
        if (c.loweredTo != 0 && connection.requests == allowed) {
          lower = h2frames::settings({{h2frames::kMaxConcurrentStreams, c.loweredTo}});
        }
        return h2script::Answer{lower + h2script::replyAll(connection, 200, kRefusal)};
      });
  Ran run = runAgainst(server, RunSettings{c.streams, 12, 5000ms, 1 << 20});
  EXPECT_EQ(run.outcomes[Outcome::refused], 12U) << run.firstError;
  ASSERT_EQ(server.mostOpen().size(), 1U);
  EXPECT_EQ(server.mostOpen()[0], allowed);
  if (c.loweredTo != 0) {
    EXPECT_EQ(mostAfterLowering, c.loweredTo);
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, LoadHttp2Streams,
                         ::testing::Values(StreamsCase{"server_cap", 4, 100, 0},
                                           StreamsCase{"streams_option", 100, 3, 0},
                                           StreamsCase{"cap_lowered", 4, 100, 2}),
                         [](const auto& info) { return info.param.name; });

struct OutcomeCase {
  std::string name;
  h2script::StreamServer::Rule rule;
  RunSettings settings;
  Outcome outcome;
  std::string firstError;
};

class LoadHttp2Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(LoadHttp2Outcome, EveryStreamEndsInIt) {
  const OutcomeCase& c = GetParam();
  h2script::StreamServer server({}, c.rule);
  Ran run = runAgainst(server, c.settings);
  EXPECT_EQ(run.outcomes[c.outcome], c.settings.requests) << run.firstError;
  EXPECT_EQ(run.outcomes.total(), c.settings.requests);
  EXPECT_EQ(run.firstError, c.firstError);
  EXPECT_EQ(run.totals.abandonedInFlight + run.totals.abandonedUnsent, 0U);
}

h2script::Answer resetEach(h2script::Connection& connection) {
  std::string out;
  for (std::uint32_t id : connection.waiting) out += h2frames::rstStream(id, 2);
  connection.waiting.clear();
  return {out};
}

h2script::Answer oversized(h2script::Connection& connection) {
  return {h2script::replyAll(connection, 200, std::string(3000, 'x'))};
}

h2script::Answer never(h2script::Connection& /*connection*/) {
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LoadHttp2Outcome,
    ::testing::Values(OutcomeCase{"reset", resetEach, RunSettings{100, 5, 5000ms, 1 << 20},
                                  Outcome::reset, "stream 1 reset by the server: INTERNAL_ERROR"},
                      OutcomeCase{"too_large", oversized, RunSettings{100, 5, 5000ms, 1000},
                                  Outcome::tooLarge,
                                  "reply body larger than the limit of 1000 bytes"},
                      OutcomeCase{"deadline", never, RunSettings{100, 3, 200ms, 1 << 20},
                                  Outcome::deadline,
                                  "deadline exceeded (200ms) while awaiting the reply"}),
    [](const auto& info) { return info.param.name; });

// The server answers two of five streams and closes the connection: the other three fail
// (not abandoned, not left waiting), and the requests after them go on a new connection.
TEST(LoadHttp2, ALostConnectionFailsItsStreamsAndIsDialledAgain) {
  h2script::StreamServer server({}, [](h2script::Connection& connection) {
    if (connection.number > 0) return h2script::Answer{replyAll(connection, 200, kRefusal)};
    if (connection.waiting.size() < 5) return h2script::Answer{};
    std::vector<std::uint32_t> rest(connection.waiting.begin() + 2, connection.waiting.end());
    connection.waiting.resize(2);
    std::string out = replyAll(connection, 200, kRefusal);
    connection.waiting = rest;
    return h2script::Answer{out, true};
  });
  Ran run = runAgainst(server, RunSettings{5, 10, 5000ms, 1 << 20});
  EXPECT_EQ(run.outcomes.total(), 10U);
  EXPECT_GE(run.outcomes[Outcome::protocol], 3U);
  EXPECT_EQ(run.outcomes[Outcome::refused] + run.outcomes[Outcome::protocol], 10U);
  // The close, or a request written after it (the server's socket may then reset).
  EXPECT_TRUE(run.firstError == "server closed the connection without replying" ||
              run.firstError == "writing the request: broken pipe" ||
              run.firstError == "writing the request: connection reset by peer" ||
              run.firstError == "reading the reply: connection reset by peer")
      << run.firstError;
  EXPECT_EQ(run.totals.abandonedInFlight + run.totals.abandonedUnsent, 0U);
  EXPECT_EQ(server.mostOpen().size(), 2U);
}

// GOAWAY with last stream 3 while streams 1, 3, 5 and 7 wait: 1 and 3 are answered, 5 and 7
// (never handled by the server) go again on a new connection, and every request is answered.
TEST(LoadHttp2, StreamsAboveAGoawayGoAgainOnANewConnection) {
  h2script::StreamServer server({}, [](h2script::Connection& connection) {
    if (connection.number > 0) return h2script::Answer{replyAll(connection, 200, kRefusal)};
    if (connection.waiting.size() < 4) return h2script::Answer{};
    std::vector<std::uint32_t> rest(connection.waiting.begin() + 2, connection.waiting.end());
    connection.waiting.resize(2);
    std::string out = h2frames::goaway(3, 0) + replyAll(connection, 200, kRefusal);
    connection.waiting = rest;
    return h2script::Answer{out};
  });
  Ran run = runAgainst(server, RunSettings{4, 4, 5000ms, 1 << 20});
  EXPECT_EQ(run.outcomes[Outcome::refused], 4U) << run.firstError;
  EXPECT_EQ(server.mostOpen().size(), 2U);
}

// GOAWAY that covers the one stream in flight, which then gets no reply: once that stream
// has run out of time the connection closes, and the next request goes on a new one instead
// of waiting behind a connection that takes nothing more.
TEST(LoadHttp2, AConnectionGoingAwayClosesWhenItsLastStreamTimesOut) {
  h2script::StreamServer server({}, [](h2script::Connection& connection) {
    if (connection.number > 0) return h2script::Answer{replyAll(connection, 200, kRefusal)};
    return h2script::Answer{connection.requests == 1 ? h2frames::goaway(99, 0) : ""};
  });
  RunSettings settings{100, 3, 400ms, 1 << 20};
  settings.rate = 4;  // due at 0, 250 and 500 ms
  Ran run = runAgainst(server, settings);
  EXPECT_EQ(run.outcomes[Outcome::deadline], 1U);
  EXPECT_EQ(run.outcomes[Outcome::refused], 2U) << run.firstError;
  EXPECT_EQ(server.mostOpen().size(), 2U);
}

}  // namespace
