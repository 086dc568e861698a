// Name resolution under a deadline: numeric hosts without a lookup, a real lookup of
// "localhost", the resolver's failures in words, and a lookup that never answers in time.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A resolver that must not be consulted: its failure would show in the result.
int unreachableLookup(const char*, const char*, const addrinfo*, addrinfo**) {
  return EAI_FAIL;
}

// "127.0.0.1:8080" or "[::1]:8080" for every address in the list.
std::vector<std::string> describe(const addrinfo* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (list->ai_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      out.push_back(std::string(text) + ":" + std::to_string(ntohs(address->sin_port)));
    } else if (list->ai_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
      ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      out.push_back("[" + std::string(text) + "]:" + std::to_string(ntohs(address->sin6_port)));
    }
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
  }
  return out;
}

TEST(ResolveHost, NumericHostsNeedNoLookup) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"::1", "[::1]:8080"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:8080"},
  };
  for (std::chrono::milliseconds limit : {10000ms, 0ms}) {
    for (const auto& [host, address] : cases) {
      Result<resolve::AddrInfoList> list =
          resolve::resolveHost(host, 8080, Deadline(limit), unreachableLookup);
      ASSERT_TRUE(list.ok()) << host << ": " << list.error.message();
      EXPECT_EQ(describe(list.value.get()), std::vector<std::string>{address}) << host;
    }
  }
}

TEST(ResolveHost, LooksUpLocalhost) {
  for (std::chrono::milliseconds limit : {10000ms, 0ms}) {
    Result<resolve::AddrInfoList> list = resolve::resolveHost("localhost", 80, Deadline(limit));
    ASSERT_TRUE(list.ok()) << list.error.message();
    std::vector<std::string> addresses = describe(list.value.get());
    ASSERT_FALSE(addresses.empty());
    for (const std::string& address : addresses) {
      EXPECT_TRUE(address == "127.0.0.1:80" || address == "[::1]:80") << address;
    }
  }
}

TEST(ResolveHost, ResolverFailuresInWords) {
  struct Case {
    resolve::LookupFunction lookup;
    std::string message;
  };
  const Case cases[] = {
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; },
       "lookup db.internal: no such host"},
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NODATA; },
       "lookup db.internal: no such host"},
      {[](const char*, const char*, const addrinfo*, addrinfo** list) {
         *list = nullptr;
         return 0;
       },
       "lookup db.internal: no such host"},
      {[](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; },
       "lookup db.internal: temporary failure in name resolution"},
      {[](const char*, const char*, const addrinfo*, addrinfo**) {
         errno = EMFILE;  // set on the thread that runs the lookup
         return EAI_SYSTEM;
       },
       "lookup db.internal: too many open files"},
  };
  // With a deadline the lookup runs on a helper thread, without one on the caller's.
  for (std::chrono::milliseconds limit : {10000ms, 0ms}) {
    for (const Case& c : cases) {
      Result<resolve::AddrInfoList> list =
          resolve::resolveHost("db.internal", 5432, Deadline(limit), c.lookup);
      ASSERT_FALSE(list.ok()) << c.message;
      EXPECT_EQ(list.error.message(), c.message);
    }
  }
}

TEST(ResolveHost, PassesTheNameAndPortAndReturnsTheResolversList) {
  Result<resolve::AddrInfoList> list = resolve::resolveHost(
      "db.internal", 5432, Deadline(10000ms),
      [](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        if (std::string(host) != "db.internal" || std::string(service) != "5432") return EAI_FAIL;
        return ::getaddrinfo("192.0.2.7", service, hints, result);
      });
  ASSERT_TRUE(list.ok()) << list.error.message();
  EXPECT_EQ(describe(list.value.get()), std::vector<std::string>{"192.0.2.7:5432"});
}

// A lookup that hangs until the test lets it go, like a resolver that never answers.
class Gate {
 public:
  static Gate& instance() {
    static Gate gate;
    return gate;
  }

  static int hangingLookup(const char*, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    Gate& gate = instance();
    std::unique_lock lock(gate.mutex_);
    gate.entered_ = true;
    gate.changed_.notify_all();
    gate.changed_.wait(lock, [&] { return gate.open_; });
    // An answer that comes too late: the helper thread must free it on its own.
    return ::getaddrinfo("192.0.2.7", service, hints, result);
  }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    entered_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns once the lookup has started (the helper thread may start late on a busy machine).
  void awaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

TEST(ResolveHost, GivesUpAtTheDeadlineWhileTheLookupHangs) {
  Gate& gate = Gate::instance();
  gate.close();
  // The lookup cannot return before the gate opens, so returning at all proves that the
  // wait ended at the deadline.
  Result<resolve::AddrInfoList> list =
      resolve::resolveHost("slow.example", 80, Deadline(200ms), Gate::hangingLookup);
  gate.awaitEntered();
  gate.open();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error.message(), "deadline exceeded (200ms) while resolving slow.example");
}

TEST(ResolveHost, DeadlineAlreadyPassed) {
  Deadline deadline(1ms);
  while (!deadline.passed()) std::this_thread::sleep_for(1ms);
  for (std::string host : {"slow.example", "127.0.0.1"}) {
    Result<resolve::AddrInfoList> list =
        resolve::resolveHost(host, 80, deadline, unreachableLookup);
    ASSERT_FALSE(list.ok()) << host;
    EXPECT_EQ(list.error.message(), "deadline exceeded (1ms) while resolving " + host);
  }
}

// HOST:PORT:ADDRESS as --resolve takes it.
TEST(ResolveOverride, ParsesHostPortAndAddress) {
  struct Case {
    std::string text;
    std::string host;  // "" when the text is refused with `error`
    int port;
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"login.example.invalid:443:127.0.0.1", "login.example.invalid", 443, "127.0.0.1", ""},
      {"api.example:8443:[::1]", "api.example", 8443, "::1", ""},
      {"api.example:8443:::1", "api.example", 8443, "::1", ""},
      {"api.example:443", "", 0, "", "expected HOST:PORT:ADDRESS, got 'api.example:443'"},
      {":443:127.0.0.1", "", 0, "", "expected HOST:PORT:ADDRESS, got ':443:127.0.0.1'"},
      {"api.example:443:", "", 0, "", "expected HOST:PORT:ADDRESS, got 'api.example:443:'"},
      {"api.example:0:127.0.0.1", "", 0, "", "'0' is not a port (1-65535)"},
      {"api.example:65536:127.0.0.1", "", 0, "", "'65536' is not a port (1-65535)"},
      {"api.example:44x:127.0.0.1", "", 0, "", "'44x' is not a port (1-65535)"},
      {"api.example::127.0.0.1", "", 0, "", "'' is not a port (1-65535)"},
      {"api.example:443:localhost", "", 0, "", "'localhost' is not an IP address"},
      {"api.example:443:127.0.0.256", "", 0, "", "'127.0.0.256' is not an IP address"},
  };
  for (const Case& c : cases) {
    Result<resolve::Override> parsed = resolve::parseOverride(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error.kind(), ErrorKind::usage) << c.text;
      EXPECT_EQ(parsed.error.message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.host, c.host);
    EXPECT_EQ(parsed.value.port, c.port);
    EXPECT_EQ(parsed.value.address, c.address);
  }
}

// Only the host and port that an override names go to its address; the name matches in any
// case, the first override that names them wins.
TEST(ResolveOverride, ConnectHostPicksTheMatchingOverride) {
  const std::vector<resolve::Override> overrides = {
      {"login.example.invalid", 443, "127.0.0.1"},
      {"login.example.invalid", 443, "127.0.0.2"},
      {"login.example.invalid", 8443, "::1"},
  };
  EXPECT_EQ(resolve::connectHost(overrides, "login.example.invalid", 443), "127.0.0.1");
  EXPECT_EQ(resolve::connectHost(overrides, "LOGIN.Example.invalid", 443), "127.0.0.1");
  EXPECT_EQ(resolve::connectHost(overrides, "login.example.invalid", 8443), "::1");
  EXPECT_EQ(resolve::connectHost(overrides, "login.example.invalid", 80), "login.example.invalid");
  EXPECT_EQ(resolve::connectHost(overrides, "other.example", 443), "other.example");
  EXPECT_EQ(resolve::connectHost({}, "other.example", 443), "other.example");
}

}  // namespace
