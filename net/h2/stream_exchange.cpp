#include "net/h2/stream_exchange.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "net/h2/client_session.h"

namespace h2 {
namespace {

using Clock = std::chrono::steady_clock;

// Received bytes are read in pieces of this size.
constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;

// "5s", or "750ms" for a time of no whole seconds.
std::string durationText(std::chrono::milliseconds time) {
  long long ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

class ConnectionStream final : public http::Http2Stream {
 public:
  ConnectionStream(std::unique_ptr<transport::Connection> connection,
                   std::unique_ptr<ClientSession> session, std::int32_t id,
                   std::string requestHeadText, std::chrono::milliseconds settingsTimeout)
      : connection_(std::move(connection)),
        session_(std::move(session)),
        id_(id),
        reply_(session_->reply(id)),
        requestHeadText_(std::move(requestHeadText)),
        settingsTimeout_(settingsTimeout),
        settingsDeadline_(settingsTimeout),
        buffer_(std::make_unique_for_overwrite<char[]>(kReadBufferBytes)) {}

  Error sendRequest(const Deadline& deadline) override {
    if (Error error = flush(deadline)) return error;
    // A server may answer (and end the stream) before it takes the whole body.
    while (!session_->requestSent(id_) && !reply_->closed && !reply_->error && !reply_->complete) {
      if (Error error = readOnce(deadline, "sending the request", "writing the request: "))
        return error;
    }
    return Error();
  }

  Error readHead(const Deadline& deadline) override {
    while (true) {
      if (reply_->headComplete) return Error();
      if (reply_->error) return reply_->error;
      if (reply_->closed)
        return Error(ErrorKind::protocol, "stream closed before the reply headers");
      if (Error error = readOnce(deadline, "awaiting headers", "reading the reply: ")) return error;
    }
  }

  Error readBody(const Deadline& deadline) override {
    while (true) {
      if (reply_->complete) return Error();
      if (reply_->error) return reply_->error;
      if (reply_->closed)
        return Error(ErrorKind::protocol, "stream closed before the end of the body");
      if (Error error = readOnce(deadline, "reading the body", "reading the body: ")) return error;
    }
  }

  int status() const override { return reply_->status; }
  const std::vector<http::ReplyField>& fields() const override { return reply_->fields; }
  const std::string* findField(std::string_view name) const override {
    return reply_->findField(name);
  }
  std::string& body() override { return reply_->body; }
  const std::string& requestHeadText() const override { return requestHeadText_; }
  const std::string& headText() const override { return reply_->headText; }
  bool answeredHttp1() const override { return session_->answeredHttp1(); }
  std::optional<Clock::time_point> firstByteAt() const override { return firstByteAt_; }

 private:
  // Writes what the session has to send.
  Error flush(const Deadline& deadline) {
    std::string out;
    if (Error error = session_->takeOutput(out)) return error;
    if (out.empty()) return Error();
    Error error = connection_->writeAll(out, deadline);
    if (!error) return error;
    if (error.kind() == ErrorKind::timeout)
      return Error(ErrorKind::timeout, deadline.exceeded("sending the request"));
    return error.prefixed("writing the request: ");
  }

  // Reads one piece into the session and sends what it answers. The end of the connection
  // fails every stream not over (the stream's error then says why).
  Error readOnce(const Deadline& deadline, std::string_view stage, std::string_view failing) {
    if (!session_->wantsRead() && !session_->wantsWrite()) {
      session_->connectionEnded();
      return Error();
    }
    bool settingsFirst = !session_->serverSettingsSeen() &&
                         (deadline.unlimited() || settingsDeadline_.at() < deadline.at());
    Result<std::size_t> got = connection_->readSome(buffer_.get(), kReadBufferBytes,
                                                    settingsFirst ? settingsDeadline_ : deadline);
    if (!got.ok()) {
      if (got.error.kind() == ErrorKind::timeout) {
        if (settingsFirst) {
          return Error(ErrorKind::protocol,
                       "SETTINGS timeout: the server sent no HTTP/2 SETTINGS within " +
                           durationText(settingsTimeout_));
        }
        return Error(ErrorKind::timeout, deadline.exceeded(stage));
      }
      return got.error.prefixed(failing);
    }
    if (got.value == 0) {
      session_->connectionEnded();
      return Error();
    }
    if (Error error = session_->receive(std::string_view(buffer_.get(), got.value))) return error;
    if (!firstByteAt_ && reply_->begun) firstByteAt_ = Clock::now();
    return flush(deadline);
  }

  std::unique_ptr<transport::Connection> connection_;
  std::unique_ptr<ClientSession> session_;
  std::int32_t id_;
  StreamReply* reply_;  // owned by the session, which keeps every stream
  std::string requestHeadText_;
  std::chrono::milliseconds settingsTimeout_;
  Deadline settingsDeadline_;
  std::unique_ptr<char[]> buffer_;
  std::optional<Clock::time_point> firstByteAt_;
};

}  // namespace

Result<std::unique_ptr<http::Http2Stream>> Client::start(
    std::unique_ptr<transport::Connection> connection, http::Http2Request request) const {
  try {
    Result<std::unique_ptr<ClientSession>> session = ClientSession::create();
    if (!session.ok()) return session.error;
    Result<std::int32_t> id = session.value->submit(request.fields, std::move(request.body),
                                                    request.replyToHead, request.keepHeadText);
    if (!id.ok()) return id.error;
    std::string head;
    if (request.keepHeadText) {
      head = "HTTP/2 stream " + std::to_string(id.value) + "\r\n";
      for (const auto& [name, value] : request.fields)
        head.append(name).append(": ").append(value).append("\r\n");
      head += "\r\n";
    }
    return std::unique_ptr<http::Http2Stream>(
        std::make_unique<ConnectionStream>(std::move(connection), std::move(session.value),
                                           id.value, std::move(head), settingsTimeout_));
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

}  // namespace h2
