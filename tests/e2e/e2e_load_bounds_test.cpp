// device_login load against hostile servers and machines, the real binary on the test's own
// loopback: a server that stalls mid-body, bodies far larger than --max-body (plain and as a
// gzip bomb), more connections than the process may open; and merge refusing logs that are
// empty, cut short or altered, while merging another tool's log by its latencies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/gzip.h"
#include "tests/support/h2_stream_server.h"
#include "tests/support/json_number.h"
#include "tests/support/run_client.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"
#include "text/json_reader.h"

namespace {

using namespace std::chrono_literals;

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

using json_number::jsonNumber;

// A server on 127.0.0.1:8080 that answers every request on a connection with `head` and
// then `bodyBytes` bytes made of `block` repeated (the last one cut), until the peer goes
// away. Enough to send hundreds of megabytes without holding them.
class StreamingServer {
 public:
  StreamingServer(std::string head, std::string block, std::uint64_t bodyBytes)
      : head_(std::move(head)), block_(std::move(block)), bodyBytes_(bodyBytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(e2e::kClientPort);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0) {
      throw std::runtime_error("streaming server cannot listen");
    }
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;
  ~StreamingServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (Answering& each : answering_) ::shutdown(each.connection, SHUT_RDWR);
    reap(true);
    ::close(listener_);
    ::close(stop_);
  }

 private:
  void acceptAll() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      reap(false);
      auto done = std::make_shared<std::atomic<bool>>(false);
      answering_.push_back({std::thread([this, connection, done] {
                              answer(connection);
                              done->store(true);
                            }),
                            connection, done});
    }
  }

  // Joins the threads whose connection is over (all of them when `all`), and closes it. A
  // client that closes each connection after one reply makes thousands of them.
  void reap(bool all) {
    std::erase_if(answering_, [all](Answering& each) {
      if (!all && !each.done->load()) return false;
      each.thread.join();
      ::close(each.connection);
      return true;
    });
  }

  // Each request's first bytes are taken as the whole request: the reply never ends early
  // enough for a second one to matter.
  void answer(int connection) {
    char request[65536];
    while (::recv(connection, request, sizeof request, 0) > 0) {
      if (!sendAll(connection, head_)) return;
      std::uint64_t left = bodyBytes_;
      while (left > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
        if (!sendAll(connection, std::string_view(block_).substr(0, piece))) return;
        left -= piece;
      }
    }
  }

  static bool sendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::string head_;
  std::string block_;
  std::uint64_t bodyBytes_;
  int listener_ = -1;
  int stop_ = -1;
  struct Answering {
    std::thread thread;
    int connection;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::thread acceptor_;
  std::vector<Answering> answering_;  // the acceptor's own
};

// One gzip member of 1 MiB of zeros: about a kilobyte. Members one after another decode as
// one stream, so `members` of them make a body of `members` MiB.
std::string zerosMember() {
  Result<std::string> member = gzip::compress(std::string(kMiB, '\0'), 9);
  EXPECT_TRUE(member.ok());
  return member.value;
}

struct OversizedCase {
  const char* name;
  std::string head;
  std::string block;
  std::uint64_t bodyBytes;
};

// A closed loop of 4 connections for 2 s against bodies of 256 MiB (declared, or ended by the
// connection's close) and a gzip body of about 1 MB that expands to 1 GiB: every reply ends as
// too_large, and the process never holds more than 64 MiB plus 1 MiB per connection.
TEST(LoadBounds, OversizedBodiesEndAsTooLargeWithinTheMemoryBound) {
  std::string member = zerosMember();
  const std::uint64_t gzipBytes = member.size() * 1024;
  const OversizedCase cases[] = {
      {"declared 256 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n",
       std::string(65536, 'x'), 256 * kMiB},
      {"256 MiB to the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       std::string(65536, 'x'), 256 * kMiB},
      {"gzip bomb of 1 GiB",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipBytes) +
           "\r\n\r\n",
       member, gzipBytes},
  };
  for (const OversizedCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer server(c.head, c.block, c.bodyBytes);
    e2e::RunResult run = e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                                      {"load", "--connections", "4", "--duration", "2", "--json"})
                             .finish(30s);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_GT(jsonNumber(run.out, "too_large"), 0) << run.out;
    EXPECT_EQ(jsonNumber(run.out, "too_large"), jsonNumber(run.out, "requests")) << run.out;
    EXPECT_NE(run.err.find("replies were larger than --max-body allows"), std::string::npos)
        << run.err;
#if !defined(DLT_ADDRESS_SANITIZER)
    // AddressSanitizer holds freed memory in quarantine (256 MiB by default): the bound is
    // the release build's.
    EXPECT_LT(run.maxRssKib, (64 + 4) * 1024) << "peak resident memory in KiB";
#endif
    std::printf("%s: %.0f requests, peak resident memory %ld KiB\n", c.name,
                jsonNumber(run.out, "requests"), run.maxRssKib);
  }
}

TEST(LoadBounds, MaxBodyTakesSizesAsCurlDoes) {
  // A reply of 2,000 bytes (read as a refusal without a code) passes with --max-body 2K and
  // is too large under 1999 bytes.
  std::string body(2000, ' ');
  body.replace(0, 2, "{}");
  for (auto [limit, tooLarge] :
       {std::pair{"2K", false}, {"1999", true}, {"1m", false}, {"2KiB", false}, {"1KB", true}}) {
    SCOPED_TRACE(limit);
    scripted::Server server(
        [&body](const scripted::ParsedRequest&) {
          return scripted::reply(scripted::httpReply(200, "OK", body));
        },
        e2e::kClientPort);
    e2e::RunResult run = e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                                      {"load", "--requests", "3", "--connections", "1",
                                       "--max-body", limit, "--json"})
                             .finish(30s);
    EXPECT_EQ(jsonNumber(run.out, "too_large"), tooLarge ? 3 : 0) << run.out;
    EXPECT_EQ(jsonNumber(run.out, "requests"), 3) << run.out;
  }
  for (const char* wrong : {"0", "2T", "2000000000", "2GiB"}) {
    e2e::RunResult run =
        e2e::Process(kDeviceLogin, e2e::clientEnvironment(), {"load", "--max-body", wrong})
            .finish(30s);
    EXPECT_EQ(run.exitStatus, 64) << wrong;
    EXPECT_NE(run.err.find("--max-body: must be a size such as 1048576, 512K or 1M (at most 1G), "
                           "got '" +
                           std::string(wrong) + "'"),
              std::string::npos)
        << run.err;
  }
  // Not a size at all: the form expected.
  for (const char* wrong : {"1.5M", "M", "1 M"}) {
    e2e::RunResult run =
        e2e::Process(kDeviceLogin, e2e::clientEnvironment(), {"load", "--max-body", wrong})
            .finish(30s);
    EXPECT_EQ(run.exitStatus, 64) << wrong;
    EXPECT_NE(run.err.find("--max-body: expected a size such as 1048576, 512K or 10MB, got '" +
                           std::string(wrong) + "'"),
              std::string::npos)
        << run.err;
  }
}

// A server that sends half a reply and stalls: each request waits out its timeout from its
// due time, and the run ends by its duration plus the timeout plus a second.
TEST(LoadBounds, AServerStallingMidBodyEndsTheRunOnTime) {
  scripted::Server server(
      [](const scripted::ParsedRequest&) {
        return scripted::hold("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"code\":0,");
      },
      e2e::kClientPort);
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    {"load", "--rate", "50", "--duration", "2", "--timeout", "2", "--connections",
                     "8", "--json"});
  e2e::RunResult run = load.finish(30s);
  EXPECT_LT(load.elapsedSeconds(), 2 + 2 + 1 + 0.5) << run.out;
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_GT(jsonNumber(run.out, "deadline"), 0) << run.out;
  EXPECT_EQ(jsonNumber(run.out, "ok"), 0) << run.out;
}

// A closed loop on one connection to a server that never answers: each request ends at its
// timeout and the connection takes the next one at once, so three requests of 1 s take about
// 3 s, over HTTP/1.1 and over HTTP/2 alike (the connection once idled until the next second).
TEST(LoadBounds, AClosedLoopGoesOnAtOnceAfterATimeout) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"http1", {}}, {"h2c", {"--http2-prior-knowledge", "--streams", "1"}}};
  for (const Case& c : cases) {
    std::unique_ptr<scripted::Server> http1;
    std::unique_ptr<h2script::StreamServer> h2;
    std::uint16_t port = e2e::kClientPort;
    if (c.flags.empty()) {
      http1 = std::make_unique<scripted::Server>(
          [](const scripted::ParsedRequest&) { return scripted::silent(); }, e2e::kClientPort);
    } else {
      h2 = std::make_unique<h2script::StreamServer>(
          std::vector<std::pair<std::uint16_t, std::uint32_t>>{},
          [](h2script::Connection&) { return h2script::Answer{}; });
      port = h2->port();
    }
    std::vector<std::string> args = {
        "load",       "--url",     "http://127.0.0.1:" + std::to_string(port),
        "--requests", "3",         "--connections",
        "1",          "--timeout", "1",
        "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    e2e::Process load(kDeviceLogin, e2e::clientEnvironment(), args);
    e2e::RunResult run = load.finish(30s);
    EXPECT_EQ(jsonNumber(run.out, "deadline"), 3) << c.name << "\n" << run.out;
    EXPECT_LT(load.elapsedSeconds(), 3 + 1) << c.name << "\n" << run.out;
  }
}

// More connections than the process may open: refused at the start in one line when the
// hard limit is too low; run when the soft limit can be raised to what is needed.
TEST(LoadBounds, MoreConnectionsThanOpenFilesIsRefusedOrTheLimitRaised) {
  e2e::RunResult refused = e2e::Process("/usr/bin/prlimit", e2e::clientEnvironment(),
                                        {"--nofile=64:64", kDeviceLogin, "load", "--connections",
                                         "100", "--duration", "2"})
                               .finish(30s);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.err,
            "device_login load: --connections 100 needs 133 open files, but the limit is 64 "
            "(ulimit -n): raise it, or use at most 31 connections\n");
  EXPECT_EQ(refused.out, "");

  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"});
  ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, 10s));
  e2e::RunResult raised = e2e::Process("/usr/bin/prlimit", e2e::clientEnvironment(),
                                       {"--nofile=64:4096", kDeviceLogin, "load", "--connections",
                                        "100", "--duration", "1", "--json"})
                              .finish(30s);
  EXPECT_EQ(raised.exitStatus, 0) << raised.err;
  EXPECT_EQ(jsonNumber(raised.out, "other"), 0) << raised.out;
  EXPECT_GT(jsonNumber(raised.out, "ok"), 0) << raised.out;
}

// merge: each broken log is refused in one line that names it (status 2); a log without
// outcome lines is merged by its latencies.
TEST(MergeBounds, BrokenLogsAreRefusedAndAForeignLogMergesByItsLatencies) {
  TempFile log("");
  std::int64_t requests = 0;
  {
    e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"});
    ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, 10s));
    e2e::RunResult run =
        e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                     {"load", "--rate", "50", "--duration", "3", "--hdr-log", log.path(), "--json"})
            .finish(30s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    requests = static_cast<std::int64_t>(jsonNumber(run.out, "requests"));
  }
  const std::string text = readFile(log.path());
  std::ptrdiff_t intervals = 0;
  for (std::size_t at = text.find("#[Outcomes at "); at != std::string::npos;
       at = text.find("#[Outcomes at ", at + 1)) {
    ++intervals;
  }
  // Everything before the first interval: the format's header and the run's comments.
  std::size_t firstInterval = text.find("\n0.000,");
  ASSERT_NE(firstInterval, std::string::npos) << text;
  const std::string header = text.substr(0, firstInterval + 1);
  std::size_t lastOutcomes = text.rfind("#[Outcomes at ");
  ASSERT_NE(lastOutcomes, std::string::npos);
  // The second interval's outcome line, with its ok count raised far beyond its latencies.
  std::string doctored = text;
  const std::string secondLine = "#[Outcomes at 1.000: ok=";
  std::size_t second = text.find(secondLine);
  ASSERT_NE(second, std::string::npos) << text;
  std::size_t countAt = second + secondLine.size();
  std::size_t countEnd = text.find_first_of(" ]", countAt);
  const std::string okCount = text.substr(countAt, countEnd - countAt);
  doctored.replace(countAt, countEnd - countAt, "4900000");
  std::string foreign = std::regex_replace(text, std::regex("#\\[Outcomes at [^\\n]*\\n"), "");
  std::size_t lastLine = text.rfind('\n', lastOutcomes - 2);

  struct BrokenCase {
    const char* name;
    std::string content;
    std::string message;  // after "device_login merge: <file>: "
  };
  const BrokenCase cases[] = {
      {"empty", "", "no intervals: the log is empty or holds only its header"},
      {"header only", header, "no intervals: the log is empty or holds only its header"},
      {"cut before its last outcome line", text.substr(0, lastOutcomes),
       std::to_string(intervals) + " intervals but " + std::to_string(intervals - 1) +
           " outcome lines: the log was cut short or altered"},
      // However the reader fails on the cut line, the file is named.
      {"cut inside its last interval", text.substr(0, lastLine + 30), ""},
      {"a doctored count", doctored,
       "the interval at 1.000 s holds " + okCount +
           " latencies but its outcome line counts 4900000: the log was cut short or altered"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile broken(c.content);
    e2e::RunResult merged =
        e2e::Process(kDeviceLogin, e2e::clientEnvironment(), {"merge", broken.path()}).finish(30s);
    EXPECT_EQ(merged.exitStatus, 2) << merged.out;
    EXPECT_TRUE(merged.err.starts_with("device_login merge: " + broken.path() + ": " + c.message))
        << merged.err;
    EXPECT_EQ(std::count(merged.err.begin(), merged.err.end(), '\n'), 1) << merged.err;
    EXPECT_EQ(merged.out, "");
  }

  TempFile other(foreign);
  e2e::RunResult merged =
      e2e::Process(kDeviceLogin, e2e::clientEnvironment(), {"merge", other.path(), "--json"})
          .finish(30s);
  EXPECT_EQ(merged.exitStatus, 0) << merged.err;
  EXPECT_EQ(jsonNumber(merged.out, "requests"), requests) << merged.out;
  EXPECT_EQ(jsonNumber(merged.out, "unclassified"), requests) << merged.out;
  EXPECT_EQ(jsonNumber(merged.out, "ok"), 0) << merged.out;
}

}  // namespace
