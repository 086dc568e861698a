#include "net/resolve.h"

#include <arpa/inet.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "sys/errno_text.h"

namespace resolve {
namespace {

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// What one getaddrinfo call produced. `savedErrno` is errno right after it, for EAI_SYSTEM.
struct Outcome {
  int rc = 0;
  int savedErrno = 0;
  AddrInfoList list;
};

Outcome runLookup(LookupFunction lookup, const std::string& host, const std::string& port) {
  addrinfo hints = streamHints(AI_NUMERICSERV);
  addrinfo* list = nullptr;
  Outcome out;
  out.rc = lookup(host.c_str(), port.c_str(), &hints, &list);
  out.savedErrno = errno;
  out.list.reset(list);
  return out;
}

Result<AddrInfoList> fromOutcome(const std::string& host, Outcome outcome) {
  if (outcome.rc == EAI_NONAME || outcome.rc == EAI_NODATA || outcome.rc == EAI_ADDRFAMILY ||
      (outcome.rc == 0 && outcome.list == nullptr)) {
    return Error(ErrorKind::resolve, "lookup " + host + ": no such host");
  }
  if (outcome.rc == EAI_SYSTEM)
    return Error(ErrorKind::resolve, "lookup " + host + ": " + errnoText(outcome.savedErrno));
  if (outcome.rc != 0)
    return Error(ErrorKind::resolve,
                 "lookup " + host + ": " + ascii::lowercaseFirst(::gai_strerror(outcome.rc)));
  return std::move(outcome.list);
}

// Shared by the caller and the helper thread; whichever lets go last frees it, so a
// helper that outlives the caller's wait still writes into live memory.
struct PendingLookup {
  std::string host;
  std::string port;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by `mutex`, as is `outcome`
  Outcome outcome;
};

}  // namespace

Result<AddrInfoList> resolveHost(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline, LookupFunction lookup) {
  std::string service = std::to_string(port);

  // Numeric hosts need no resolver: getaddrinfo converts them without any lookup.
  addrinfo numericHints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numericHints, &numeric) == 0) {
    AddrInfoList owned(numeric);
    if (deadline.passed()) return Error(ErrorKind::timeout, deadline.exceeded("resolving " + host));
    if (owned == nullptr) return Error(ErrorKind::resolve, "lookup " + host + ": no such host");
    return owned;
  }

  if (deadline.passed()) return Error(ErrorKind::timeout, deadline.exceeded("resolving " + host));
  if (deadline.unlimited()) return fromOutcome(host, runLookup(lookup, host, service));

  auto pending = std::make_shared<PendingLookup>();
  pending->host = host;
  pending->port = std::move(service);
  std::thread helper;
  try {
    helper = std::thread([pending, lookup] {
      Outcome outcome = runLookup(lookup, pending->host, pending->port);
      std::lock_guard lock(pending->mutex);
      pending->outcome = std::move(outcome);
      pending->done = true;
      pending->finished.notify_one();
    });
  } catch (const std::system_error& error) {
    return Error(ErrorKind::resolve, "lookup " + host + ": cannot start a resolver thread: " +
                                         errnoText(error.code().value()));
  }

  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_until(lock, deadline.at(), [&] { return pending->done; })) {
    lock.unlock();
    helper.detach();  // it finishes on its own and frees what it shares with us
    return Error(ErrorKind::timeout, deadline.exceeded("resolving " + host));
  }
  Outcome outcome = std::move(pending->outcome);
  lock.unlock();
  helper.join();  // it only has to return now
  return fromOutcome(host, std::move(outcome));
}

Result<Override> parseOverride(std::string_view text) {
  std::size_t first = text.find(':');
  std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (first == 0 || second == std::string_view::npos || second == text.size() - 1) {
    return Error(ErrorKind::usage, "expected HOST:PORT:ADDRESS, got '" + std::string(text) + "'");
  }
  Override parsed;
  parsed.host = std::string(text.substr(0, first));
  std::string_view port = text.substr(first + 1, second - first - 1);
  unsigned value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || value == 0 || value > 65535) {
    return Error(ErrorKind::usage, "'" + std::string(port) + "' is not a port (1-65535)");
  }
  parsed.port = static_cast<std::uint16_t>(value);
  std::string_view address = text.substr(second + 1);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  parsed.address = std::string(address);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, parsed.address.c_str(), bytes) != 1 &&
      ::inet_pton(AF_INET6, parsed.address.c_str(), bytes) != 1) {
    return Error(ErrorKind::usage, "'" + std::string(address) + "' is not an IP address");
  }
  return parsed;
}

const std::string& connectHost(const std::vector<Override>& overrides, const std::string& host,
                               std::uint16_t port) {
  for (const Override& entry : overrides) {
    if (entry.port == port && ascii::equalsIgnoringCase(entry.host, host)) return entry.address;
  }
  return host;
}

}  // namespace resolve
