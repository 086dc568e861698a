#include "tools/device_login_server/http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/byte_stream.h"
#include "net/event_loop.h"
#include "sys/errno_text.h"
#include "tools/device_login_server/reply_writer.h"

namespace server {

struct HttpService::Context {
  ServiceSettings settings;
  ExchangeServices services;
  FileDescriptor listener;
  std::atomic<bool> accepting{true};
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<std::int64_t> openConnections{0};
  // Accepted connections whose first request has not begun: their clients connected before
  // a stop and are still owed an answer.
  std::atomic<std::int64_t> awaitingFirstRequest{0};
  // Workers that have let go of the listening socket; the last one closes it.
  std::mutex mutex;
  std::condition_variable released;
  std::size_t workers = 0;
  std::size_t workersReleased = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::size_t kReadPiece = 16384;
// Received bytes held before the connection's requests are worked through.
constexpr std::size_t kInputHeld = std::size_t{256} * 1024;
// Reply bytes waiting for a slow reader before no more requests are taken from it.
constexpr std::size_t kOutputHeld = std::size_t{256} * 1024;
// How long a connection that the server ends is read (and the bytes dropped) so that the
// client's late bytes do not reset it before the client has read the reply.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr int kAcceptsPerWake = 64;

// "127.0.0.1:43210"; "" for another family.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "";
}

// What happened on a socket's read or write.
enum class Io { progress, blocked, ended, broken };

}  // namespace

// One client connection, owned by the worker whose loop watches it.
struct Connection {
  net::ByteStream stream;  // plain, or under TLS
  bool handshaking = false;
  bool awaitingFirstRequest = true;
  std::string client;
  std::string input;   // received, not yet taken by a request
  std::string output;  // replies not yet sent, from outputSent on
  std::size_t outputSent = 0;
  // The body of the last reply in `output`, when it is the fixed reply: sent after `output`
  // from where it lies, without a copy; no more requests are taken until it is sent.
  std::string_view tail;
  std::size_t tailSent = 0;
  bool wantsWrite = false;  // a read or write waits for room to write (TLS)
  std::optional<RequestExchange> exchange;
  std::int64_t unsent = 0;  // answered requests whose replies are not all sent
  bool closeWhenSent = false;
  bool peerEnded = false;
  bool lingering = false;  // the server's side is shut; reading until the client ends
  bool queued = false;     // its replies go out before the next wait
  Clock::time_point lastActive = Clock::now();
  std::uint32_t events = EPOLLIN;
};

namespace {

// Whether the connection's replies wait for its client to read before more requests are
// taken from it.
bool backlogged(const Connection& connection) {
  return connection.output.size() - connection.outputSent > kOutputHeld || !connection.tail.empty();
}

}  // namespace

class ServiceWorker {
 public:
  explicit ServiceWorker(HttpService::Context& context) : context_(context) {}
  ~ServiceWorker() {
    if (thread_.joinable()) thread_.join();
  }
  ServiceWorker(const ServiceWorker&) = delete;
  ServiceWorker& operator=(const ServiceWorker&) = delete;

  Error start() {
    Result<EventLoop> loop = EventLoop::create();
    if (!loop.ok()) return loop.error;
    loop_ = std::move(loop.value);
    wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) return Error(ErrorKind::io, "eventfd: " + errnoText(errno));
    if (Error error = loop_.watch(wake_.get(), EPOLLIN, kWakeKey)) return error;
    // EPOLLEXCLUSIVE: a new connection wakes one of the workers, not all of them.
    if (Error error =
            loop_.watch(context_.listener.get(), EPOLLIN | EPOLLEXCLUSIVE, kListenerKey)) {
      return error;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& failure) {
      return Error(ErrorKind::io, std::string("cannot start a worker thread: ") + failure.what());
    }
    return Error();
  }

  // Makes the loop look at the service's flags (accepting, stopping).
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run();
  void noticeFlags();
  void releaseListener();
  // Takes up to kAcceptsPerWake waiting connections; false when it stopped at that limit
  // with more perhaps waiting.
  bool acceptConnections();
  void pauseAccepting();
  bool handshake(std::uint64_t key, Connection& connection);
  void serve(std::uint64_t key, Connection& connection);
  void sendReplies();
  Io receive(Connection& connection);
  Io receiveOnce(Connection& connection);
  void workThrough(Connection& connection);
  Io send(Connection& connection);
  Io sendFrom(Connection& connection, std::string_view bytes, std::size_t& offset);
  bool finishSending(Connection& connection);
  void watchFor(std::uint64_t key, Connection& connection);
  void close(std::uint64_t key, const char* unansweredReason);
  void closeIdle();
  void writeLog();
  std::string_view date();

  HttpService::Context& context_;
  EventLoop loop_;
  FileDescriptor wake_;
  std::thread thread_;
  bool listening_ = true;
  bool acceptPaused_ = false;  // out of descriptors: the listener is watched again later
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t nextKey_ = 2;
  std::array<char, kReadPiece> buffer_{};
  std::time_t dateSecond_ = 0;
  std::string date_;
  // Log lines of the requests answered since the last wait, written in one go before the
  // next: one write for many requests when the server is busy.
  std::string logLines_;
  std::vector<std::uint64_t> queued_;  // connections served since the last wait
};

void ServiceWorker::run() {
  std::array<epoll_event, 256> events{};
  Clock::time_point nextSweep = Clock::now() + std::chrono::seconds(1);
  while (!context_.stopping.load()) {
    Result<int> ready = loop_.wait(events, 1'000'000'000);
    if (!ready.ok()) break;
    for (int i = 0; i < ready.value; ++i) {
      std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
      if (key == kListenerKey) {
        if (listening_) acceptConnections();
      } else if (key == kWakeKey) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
        noticeFlags();
      } else if (auto found = connections_.find(key); found != connections_.end()) {
        serve(key, *found->second);
      }
    }
    if (Clock::now() >= nextSweep) {
      closeIdle();
      nextSweep = Clock::now() + std::chrono::seconds(1);
    }
    sendReplies();
  }
  while (!connections_.empty()) close(connections_.begin()->first, "no answer: the server stopped");
  writeLog();
  releaseListener();
}

void ServiceWorker::writeLog() {
  if (logLines_.empty()) return;
  context_.services.log->writeLines(logLines_);
  logLines_.clear();
}

// After stopAccepting: takes the connections already waiting in the listener's queue (their
// clients have connected and may have sent a request: closing the listener would reset
// them), then lets go of the listener.
void ServiceWorker::noticeFlags() {
  if (context_.accepting.load() || !listening_) return;
  while (!acceptConnections()) {
  }
  releaseListener();
}

// The last worker to let go closes the listener at once, right after its own last accept:
// a client that connects in between is reset, so that moment is kept as short as it can be.
void ServiceWorker::releaseListener() {
  if (!listening_) return;
  listening_ = false;
  loop_.forget(context_.listener.get());
  std::lock_guard lock(context_.mutex);
  ++context_.workersReleased;
  if (context_.workersReleased == context_.workers && !context_.accepting.load()) {
    context_.listener = FileDescriptor();
  }
  context_.released.notify_all();
}

void ServiceWorker::pauseAccepting() {
  loop_.forget(context_.listener.get());
  acceptPaused_ = true;
}

bool ServiceWorker::acceptConnections() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    FileDescriptor socket(::accept4(context_.listener.get(), reinterpret_cast<sockaddr*>(&address),
                                    &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket.get() < 0) {
      // No descriptor left: the listener stays readable, so it is not watched until the next
      // sweep instead of waking the loop again and again.
      if (errno == EMFILE || errno == ENFILE) pauseAccepting();
      return true;  // none left to accept, or none can be taken now
    }
    if (context_.openConnections.load() >=
        static_cast<std::int64_t>(context_.settings.connectionLimit)) {
      continue;  // closed at once: no room
    }
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->stream = net::ByteStream(std::move(socket));
    if (context_.settings.tls) {
      if (connection->stream.secureAsServer(*context_.settings.tls)) continue;
      connection->handshaking = true;
    }
    connection->client = addressText(address);
    std::uint64_t key = nextKey_++;
    if (loop_.watch(connection->stream.fd(), EPOLLIN, key)) continue;
    connections_.emplace(key, std::move(connection));
    ++context_.openConnections;
    ++context_.awaitingFirstRequest;
    context_.services.metrics->connectionOpened();
  }
  return false;
}

// Advances a TLS handshake; false while it is not complete (or when it failed and the
// connection is closed).
bool ServiceWorker::handshake(std::uint64_t key, Connection& connection) {
  tls::Status status = connection.stream.handshake();
  if (status == tls::Status::failed) {
    close(key, "no answer: the TLS handshake failed");
    return false;
  }
  connection.wantsWrite = status == tls::Status::wantWrite;
  if (status != tls::Status::done) {
    watchFor(key, connection);
    return false;
  }
  connection.handshaking = false;
  return true;
}

// The connection is ready for reading or writing: handshake, read, answer. Replies go out
// in sendReplies, after their log lines.
void ServiceWorker::serve(std::uint64_t key, Connection& connection) {
  connection.lastActive = Clock::now();
  if (connection.handshaking && !handshake(key, connection)) return;
  for (;;) {
    Io received = receive(connection);
    if (received == Io::broken) {
      close(key, "no answer: the client closed the connection");
      return;
    }
    if (connection.lingering) {
      if (received == Io::ended) close(key, nullptr);
      return;
    }
    workThrough(connection);
    // Bytes that TLS decrypted but the socket no longer shows wait for no epoll event.
    bool more = connection.stream.pending() && connection.input.size() < kInputHeld &&
                !connection.closeWhenSent && !backlogged(connection);
    if (!more) break;
  }
  if (!connection.queued) {
    connection.queued = true;
    queued_.push_back(key);
  }
}

// Writes the log lines of the requests answered since the last wait, then sends their
// replies: a line is in the log before its client can send the next request.
void ServiceWorker::sendReplies() {
  writeLog();
  for (std::uint64_t key : queued_) {
    auto found = connections_.find(key);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    connection.queued = false;
    if (send(connection) == Io::broken || !finishSending(connection)) {
      close(key, "no answer: the client closed the connection");
    } else {
      watchFor(key, connection);
    }
  }
  queued_.clear();
  writeLog();
}

Io ServiceWorker::receive(Connection& connection) {
  if (backlogged(connection)) return Io::blocked;
  connection.wantsWrite = false;
  Io result = Io::blocked;
  while (connection.input.size() < kInputHeld && !connection.peerEnded) {
    result = receiveOnce(connection);
    if (result == Io::ended) connection.peerEnded = true;
    if (connection.lingering) connection.input.clear();
    if (result != Io::progress) break;
  }
  return result;
}

Io ServiceWorker::receiveOnce(Connection& connection) {
  std::size_t got = 0;
  switch (connection.stream.read(buffer_.data(), buffer_.size(), got)) {
    case tls::Status::done:
      connection.input.append(buffer_.data(), got);
      // A short read of plain TCP emptied the socket: no need to ask again until epoll says
      // so. TLS may hold bytes back, so a TLS read goes on until the session waits.
      return got < buffer_.size() && connection.stream.session() == nullptr ? Io::blocked
                                                                            : Io::progress;
    case tls::Status::wantRead:
      return Io::blocked;
    case tls::Status::wantWrite:
      connection.wantsWrite = true;
      return Io::blocked;
    case tls::Status::closed:
      return Io::ended;
    case tls::Status::failed:
      break;
  }
  return Io::broken;
}

// Answers the requests that the bytes received complete, in turn.
void ServiceWorker::workThrough(Connection& connection) {
  bool stopping = !context_.accepting.load();
  while (!connection.closeWhenSent && !backlogged(connection)) {
    if (!connection.exchange) {
      if (connection.input.empty()) break;
      connection.exchange.emplace(connection.client);
      ++context_.inFlight;
      if (connection.awaitingFirstRequest) {
        connection.awaitingFirstRequest = false;
        --context_.awaitingFirstRequest;
      }
    }
    if (!connection.exchange->advance(connection.input, connection.output, context_.services,
                                      stopping, date())) {
      break;
    }
    connection.closeWhenSent = connection.exchange->closesConnection();
    connection.tail = connection.exchange->fixedBody();
    connection.exchange->finish(context_.services, logLines_);
    connection.exchange.reset();
    ++connection.unsent;
  }
  if (connection.peerEnded) {
    if (connection.exchange) {
      connection.exchange->abandon("no answer: the client closed the connection");
      connection.exchange->finish(context_.services, logLines_);
      connection.exchange.reset();
      --context_.inFlight;
    }
    connection.closeWhenSent = true;
  }
}

// Sends `bytes` from `offset` on, as far as the socket takes them.
Io ServiceWorker::sendFrom(Connection& connection, std::string_view bytes, std::size_t& offset) {
  while (offset < bytes.size()) {
    std::size_t sent = 0;
    tls::Status status =
        connection.stream.write(bytes.data() + offset, bytes.size() - offset, sent);
    if (status == tls::Status::failed) return Io::broken;
    connection.wantsWrite = status == tls::Status::wantWrite;
    if (status != tls::Status::done) return Io::blocked;
    offset += sent;
  }
  return Io::progress;
}

Io ServiceWorker::send(Connection& connection) {
  Io result = sendFrom(connection, connection.output, connection.outputSent);
  if (result == Io::progress) result = sendFrom(connection, connection.tail, connection.tailSent);
  if (result != Io::progress) return result;
  connection.output.clear();
  connection.outputSent = 0;
  connection.tail = std::string_view();
  connection.tailSent = 0;
  context_.inFlight -= connection.unsent;
  connection.unsent = 0;
  return Io::progress;
}

// Once the last reply of a connection that ends is sent: the server's side is shut, and the
// connection is read until the client ends it. False when it can close at once.
bool ServiceWorker::finishSending(Connection& connection) {
  if (!connection.closeWhenSent || !connection.output.empty() || !connection.tail.empty() ||
      connection.lingering) {
    return true;
  }
  if (connection.peerEnded) return false;
  connection.stream.shutdownOutput();
  connection.lingering = true;
  connection.lastActive = Clock::now();
  connection.input.clear();
  return true;
}

// Watches the connection for what it waits on: more requests, or room for its replies.
void ServiceWorker::watchFor(std::uint64_t key, Connection& connection) {
  bool writing = connection.outputSent < connection.output.size() || !connection.tail.empty() ||
                 connection.wantsWrite;
  bool reading = !connection.peerEnded && (connection.lingering || !backlogged(connection));
  std::uint32_t events = (reading ? EPOLLIN : 0U) | (writing ? EPOLLOUT : 0U);
  if (events == connection.events) return;
  connection.events = events;
  [[maybe_unused]] Error ignored = loop_.change(connection.stream.fd(), events, key);
}

// Closes the connection; a request it was reading ends without an answer for
// `unansweredReason`.
void ServiceWorker::close(std::uint64_t key, const char* unansweredReason) {
  auto found = connections_.find(key);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  if (connection.exchange) {
    connection.exchange->abandon(unansweredReason != nullptr ? unansweredReason : "no answer");
    connection.exchange->finish(context_.services, logLines_);
    --context_.inFlight;
  }
  context_.inFlight -= connection.unsent;
  if (connection.awaitingFirstRequest) --context_.awaitingFirstRequest;
  connections_.erase(found);
  --context_.openConnections;
  context_.services.metrics->connectionClosed();
}

// Closes connections idle longer than the idle timeout, and ended ones that lingered long
// enough.
void ServiceWorker::closeIdle() {
  Clock::time_point now = Clock::now();
  auto idleLimit = std::chrono::seconds(context_.settings.idleTimeoutSeconds);
  std::vector<std::uint64_t> idle;
  for (const auto& [key, connection] : connections_) {
    if (now - connection->lastActive > (connection->lingering ? kLinger : idleLimit)) {
      idle.push_back(key);
    }
  }
  for (std::uint64_t key : idle) close(key, "no answer: the connection was idle too long");
  if (acceptPaused_ && listening_) {
    acceptPaused_ = false;
    [[maybe_unused]] Error ignored =
        loop_.watch(context_.listener.get(), EPOLLIN | EPOLLEXCLUSIVE, kListenerKey);
  }
}

// The Date field's value, made once a second.
std::string_view ServiceWorker::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateSecond_ = now;
    date_ = httpDate(now);
  }
  return date_;
}

Result<std::unique_ptr<HttpService>> HttpService::start(FileDescriptor listener,
                                                        const ServiceSettings& settings,
                                                        LoginEndpoint& endpoint, AccessLog& log,
                                                        Metrics& metrics) {
  std::unique_ptr<HttpService> service(new HttpService);
  service->context_ = std::make_unique<Context>();
  Context& context = *service->context_;
  context.settings = settings;
  context.services = ExchangeServices{&endpoint, &log, &metrics, settings.gzip};
  context.listener = std::move(listener);
  context.workers = static_cast<std::size_t>(std::max(1, settings.threads));
  for (std::size_t i = 0; i < context.workers; ++i) {
    service->workers_.push_back(std::make_unique<ServiceWorker>(context));
    if (Error error = service->workers_.back()->start()) return error;
  }
  return service;
}

void HttpService::stopAccepting() {
  if (!context_->accepting.exchange(false)) return;
  for (auto& worker : workers_) worker->wake();
  std::unique_lock lock(context_->mutex);
  context_->released.wait(lock, [&] { return context_->workersReleased == context_->workers; });
}

std::int64_t HttpService::requestsInFlight() const {
  return context_->inFlight.load();
}

std::int64_t HttpService::connectionsAwaitingFirstRequest() const {
  return context_->awaitingFirstRequest.load();
}

HttpService::~HttpService() {
  context_->stopping = true;
  for (auto& worker : workers_) worker->wake();
  for (auto& worker : workers_) worker->join();
  workers_.clear();
}

}  // namespace server
