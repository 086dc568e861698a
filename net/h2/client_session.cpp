#include "net/h2/client_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>

#include "base/ascii.h"
#include "text/quoting.h"

namespace h2 {
namespace {

using ascii::equalsIgnoringCase;

// An std::bad_alloc inside a callback ends the session: nothing may unwind through nghttp2.
constexpr int kCallbackFailed = NGHTTP2_ERR_CALLBACK_FAILURE;

ClientSession& sessionOf(void* userData) {
  return *static_cast<ClientSession*>(userData);
}

std::string_view text(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

int onBeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
  try {
    if (frame->hd.type == NGHTTP2_HEADERS) sessionOf(userData).beginHeaders(frame->hd.stream_id);
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

int onBeginFrame(nghttp2_session* /*session*/, const nghttp2_frame_hd* frame, void* userData) {
  if (frame->type == NGHTTP2_DATA) {
    sessionOf(userData).beginData(frame->stream_id, frame->length,
                                  (frame->flags & NGHTTP2_FLAG_PADDED) != 0,
                                  (frame->flags & NGHTTP2_FLAG_END_STREAM) != 0);
  }
  return 0;
}

int onHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t nameSize, const std::uint8_t* value, std::size_t valueSize,
             std::uint8_t /*flags*/, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;  // PUSH_PROMISE is refused by SETTINGS
  try {
    if (!sessionOf(userData).takeHeader(frame->hd.stream_id, text(name, nameSize),
                                        text(value, valueSize))) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

int onFrameReceived(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
  ClientSession& client = sessionOf(userData);
  try {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        client.headersDone(frame->hd.stream_id, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        break;
      case NGHTTP2_DATA:
        client.dataDone(frame->hd.stream_id, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        break;
      case NGHTTP2_RST_STREAM:
        client.resetReceived(frame->hd.stream_id, frame->rst_stream.error_code);
        break;
      case NGHTTP2_GOAWAY: {
        client.goawayReceived(frame->goaway.last_stream_id, frame->goaway.error_code);
        std::string_view debug = text(frame->goaway.opaque_data, frame->goaway.opaque_data_len);
        if (!debug.empty()) client.noteProblem("GOAWAY debug data " + http::quoted(debug, 100));
        break;
      }
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) client.settingsReceived();
        break;
      default:
        break;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

int onDataChunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t stream,
                const std::uint8_t* data, std::size_t size, void* userData) {
  try {
    sessionOf(userData).takeData(stream, text(data, size));
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

int onStreamClose(nghttp2_session* /*session*/, std::int32_t stream, std::uint32_t code,
                  void* userData) {
  try {
    sessionOf(userData).streamClosed(stream, code);
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

int onFrameSent(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (ClientSession::Stream* stream = sessionOf(userData).stream(frame->hd.stream_id))
      stream->requestSent = true;
  }
  return 0;
}

int onError(nghttp2_session* /*session*/, int /*code*/, const char* message, std::size_t size,
            void* userData) {
  try {
    sessionOf(userData).noteProblem(std::string(message, size));
    return 0;
  } catch (const std::bad_alloc&) {
    return kCallbackFailed;
  }
}

ssize_t readBody(nghttp2_session* /*session*/, std::int32_t id, std::uint8_t* buffer,
                 std::size_t size, std::uint32_t* flags, nghttp2_data_source* /*source*/,
                 void* userData) {
  ClientSession::Stream* stream = sessionOf(userData).stream(id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t left = stream->requestBody.size() - stream->bodySent;
  std::size_t now = left < size ? left : size;
  stream->requestBody.copy(reinterpret_cast<char*>(buffer), now, stream->bodySent);
  stream->bodySent += now;
  if (stream->bodySent == stream->requestBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(now);
}

// Frees nghttp2's callback table and options at the end of create().
struct SetupParts {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  SetupParts() = default;
  SetupParts(const SetupParts&) = delete;
  SetupParts& operator=(const SetupParts&) = delete;
  ~SetupParts() {
    if (callbacks != nullptr) nghttp2_session_callbacks_del(callbacks);
    if (option != nullptr) nghttp2_option_del(option);
  }
};

Error protocolError(std::string text) {
  return Error(ErrorKind::protocol, std::move(text));
}

std::optional<std::uint64_t> contentLength(const std::vector<http::ReplyField>& fields) {
  for (const http::ReplyField& field : fields) {
    if (field.name != "content-length") continue;
    std::uint64_t value = 0;
    const char* end = field.value.data() + field.value.size();
    auto [stop, failure] = std::from_chars(field.value.data(), end, value);
    if (failure == std::errc() && stop == end) return value;
  }
  return std::nullopt;
}

}  // namespace

const std::string* StreamReply::findField(std::string_view name) const {
  for (const http::ReplyField& field : fields) {
    if (equalsIgnoringCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::string errorCodeName(std::uint32_t code) {
  constexpr std::array<std::string_view, 14> kNames = {"NO_ERROR",
                                                       "PROTOCOL_ERROR",
                                                       "INTERNAL_ERROR",
                                                       "FLOW_CONTROL_ERROR",
                                                       "SETTINGS_TIMEOUT",
                                                       "STREAM_CLOSED",
                                                       "FRAME_SIZE_ERROR",
                                                       "REFUSED_STREAM",
                                                       "CANCEL",
                                                       "COMPRESSION_ERROR",
                                                       "CONNECT_ERROR",
                                                       "ENHANCE_YOUR_CALM",
                                                       "INADEQUATE_SECURITY",
                                                       "HTTP_1_1_REQUIRED"};
  if (code < kNames.size()) return std::string(kNames[code]);
  char hex[16];
  std::to_chars_result written = std::to_chars(hex, hex + sizeof hex, code, 16);
  return "error 0x" + std::string(hex, written.ptr);
}

Result<std::unique_ptr<ClientSession>> ClientSession::create(Settings settings) {
  try {
    std::unique_ptr<ClientSession> client(new ClientSession(settings));
    SetupParts parts;
    if (nghttp2_session_callbacks_new(&parts.callbacks) != 0 ||
        nghttp2_option_new(&parts.option) != 0) {
      return Error(ErrorKind::memory, "out of memory");
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(parts.callbacks, onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(parts.callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(parts.callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(parts.callbacks, onFrameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(parts.callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(parts.callbacks, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(parts.callbacks, onFrameSent);
    nghttp2_session_callbacks_set_error_callback2(parts.callbacks, onError);
    // Request header blocks as large as HTTP/1.1 lets a request head be (-H lines).
    nghttp2_option_set_max_send_header_block_length(parts.option, http::kMaxHeadBytes);
    if (nghttp2_session_client_new2(&client->session_, parts.callbacks, client.get(),
                                    parts.option) != 0) {
      return Error(ErrorKind::memory, "out of memory");
    }
    const std::array<nghttp2_settings_entry, 3> entries = {{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(settings.windowBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(settings.maxHeaderListBytes)},
    }};
    if (nghttp2_submit_settings(client->session_, NGHTTP2_FLAG_NONE, entries.data(),
                                entries.size()) != 0 ||
        nghttp2_session_set_local_window_size(client->session_, NGHTTP2_FLAG_NONE, 0,
                                              settings.windowBytes) != 0) {
      return Error(ErrorKind::memory, "out of memory");
    }
    return client;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

ClientSession::~ClientSession() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Result<std::int32_t> ClientSession::submit(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string body,
    bool replyToHead, bool keepHeadText) {
  try {
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      list.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    bool hasBody = !body.empty();
    std::int32_t id = nghttp2_submit_request(session_, nullptr, list.data(), list.size(),
                                             hasBody ? &provider : nullptr, nullptr);
    if (id < 0) {
      return Error(ErrorKind::protocol,
                   std::string("cannot send the request: ") + nghttp2_strerror(id));
    }
    Stream& stream = streams_[id];
    stream.requestBody = std::move(body);
    stream.replyToHead = replyToHead;
    stream.keepHeadText = keepHeadText;
    return id;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

Error ClientSession::takeOutput(std::string& out) {
  try {
    while (true) {
      const std::uint8_t* data = nullptr;
      ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size < 0) {
        Error error =
            size == NGHTTP2_ERR_NOMEM || size == NGHTTP2_ERR_CALLBACK_FAILURE
                ? Error(ErrorKind::memory, "out of memory")
                : protocolError(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(size)));
        for (auto& [id, stream] : streams_) fail(stream, error);
        return error;
      }
      if (size == 0) return Error();
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::memory, "out of memory");
  }
}

Error ClientSession::receive(std::string_view bytes) {
  if (startChecked_) return feed(bytes);
  // A server that does not speak HTTP/2 answers the preface with an HTTP/1.x reply, which
  // nghttp2 would take for a frame: its status line is awaited and named instead. A frame
  // never begins with these bytes.
  constexpr std::string_view kHttp1 = "HTTP/";
  constexpr std::size_t kLineLimit = 80;
  start_.append(bytes);
  std::string_view begun(start_);
  if (kHttp1.starts_with(begun.substr(0, kHttp1.size()))) {
    std::size_t lineEnd = begun.find_first_of("\r\n");
    if (begun.size() < kHttp1.size() ||
        (lineEnd == std::string_view::npos && begun.size() < kLineLimit))
      return Error();
    Error error = notHttp2(begun.substr(0, std::min(lineEnd, kLineLimit)));
    for (auto& [id, stream] : streams_) fail(stream, error);
    return error;
  }
  startChecked_ = true;
  std::string held = std::move(start_);
  return feed(held);
}

bool ClientSession::answeredHttp1() const {
  return !startChecked_ && std::string_view(start_).starts_with("HTTP/");
}

Error ClientSession::notHttp2(std::string_view statusLine) {
  return protocolError("the server answered " + http::quoted(statusLine, 60) +
                       ": it does not speak HTTP/2 on this connection");
}

Error ClientSession::feed(std::string_view bytes) {
  ssize_t taken = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (taken >= 0) return Error();
  Error error;
  if (taken == NGHTTP2_ERR_NOMEM || taken == NGHTTP2_ERR_CALLBACK_FAILURE) {
    error = Error(ErrorKind::memory, "out of memory");
  } else {
    error = protocolError(
        "HTTP/2 connection error: " +
        (problem_.empty() ? std::string(nghttp2_strerror(static_cast<int>(taken))) : problem_));
  }
  for (auto& [id, stream] : streams_) fail(stream, error);
  return error;
}

void ClientSession::connectionEnded() {
  for (auto& [id, stream] : streams_) {
    if (stream.reply.closed) continue;
    StreamReply& reply = stream.reply;
    Error error;
    if (goaway_ && id > goaway_->first) reply.unprocessed = true;
    if (answeredHttp1()) {
      error = notHttp2(std::string_view(start_).substr(0, start_.find_first_of("\r\n")));
    } else if (goaway_) {
      error = protocolError("the server sent GOAWAY (last stream " +
                            std::to_string(goaway_->first) + ", " + errorCodeName(goaway_->second) +
                            ")" + (problem_.empty() ? "" : ": " + problem_));
    } else if (!problem_.empty() && !wantsRead()) {
      error = protocolError("HTTP/2 connection error: " + problem_);
    } else if (Error overflow = overflowError(stream)) {
      error = overflow;
    } else if (!reply.headComplete) {
      error = protocolError(reply.begun ? "connection closed before the end of the reply headers"
                                        : "server closed the connection without replying");
    } else if (reply.declaredLength) {
      error = protocolError("connection closed after " + std::to_string(reply.received) + " of " +
                            std::to_string(*reply.declaredLength) + " body bytes");
    } else {
      error = protocolError("connection closed before the end of the stream");
    }
    fail(stream, error);
    endStream(id, stream);
  }
}

const StreamReply* ClientSession::reply(std::int32_t id) const {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second.reply;
}

StreamReply* ClientSession::reply(std::int32_t id) {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second.reply;
}

void ClientSession::release(std::int32_t id) {
  streams_.erase(id);
}

void ClientSession::cancel(std::int32_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  if (!found->second.reply.closed)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  streams_.erase(found);
}

std::uint32_t ClientSession::serverMaxStreams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool ClientSession::requestSent(std::int32_t id) const {
  auto found = streams_.find(id);
  return found != streams_.end() && found->second.requestSent;
}

bool ClientSession::wantsRead() const {
  return nghttp2_session_want_read(session_) != 0;
}

bool ClientSession::wantsWrite() const {
  return nghttp2_session_want_write(session_) != 0;
}

ClientSession::Stream* ClientSession::stream(std::int32_t id) {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

void ClientSession::beginHeaders(std::int32_t id) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  stream->headBytes = 0;
  stream->blockStatus = 0;
  stream->reply.begun = true;
  if (stream->keepHeadText && !stream->reply.headComplete &&
      stream->reply.headText.size() < http::kMaxHeadBytes * 4) {
    stream->reply.headText += "HTTP/2 stream " + std::to_string(id) + "\n";
  }
}

bool ClientSession::takeHeader(std::int32_t id, std::string_view name, std::string_view value) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return true;
  StreamReply& reply = stream->reply;
  stream->headBytes += name.size() + value.size() + 32;
  if (stream->headBytes > settings_.maxHeaderListBytes) {
    if (!reply.error) {
      fail(*stream, protocolError("the reply's header block is over the limit of " +
                                  std::to_string(settings_.maxHeaderListBytes) + " bytes"));
    }
    return false;
  }
  if (reply.headComplete) return true;  // trailer fields: read and dropped
  if (stream->keepHeadText && reply.headText.size() < http::kMaxHeadBytes * 4) {
    reply.headText.append(name).append(": ").append(value).append("\n");
  }
  if (name == ":status") {
    int status = 0;
    auto [stop, failure] = std::from_chars(value.data(), value.data() + value.size(), status);
    if (failure != std::errc() || stop != value.data() + value.size() || value.size() != 3 ||
        status < 100) {
      fail(*stream, protocolError("malformed HTTP/2 reply: status " + http::quoted(value, 20)));
      return false;  // resets the stream
    }
    stream->blockStatus = status;
    return true;
  }
  if (!name.empty() && name.front() == ':') return true;
  reply.fields.push_back(
      http::ReplyField{std::string(name), std::string(ascii::trimBlanks(value))});
  return true;
}

void ClientSession::headersDone(std::int32_t id, bool endStream) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  StreamReply& reply = stream->reply;
  if (!reply.headComplete) {
    if (stream->keepHeadText) reply.headText += "\n";
    if (stream->blockStatus >= 100 && stream->blockStatus < 200) {
      reply.fields.clear();  // an interim reply
      return;
    }
    reply.headComplete = true;
    reply.status = stream->blockStatus;
    const std::string* coding = reply.findField("content-encoding");
    stream->gzip = coding != nullptr &&
                   (equalsIgnoringCase(*coding, "gzip") || equalsIgnoringCase(*coding, "x-gzip"));
    bool bodiless = stream->replyToHead || reply.status == 204 || reply.status == 304;
    if (!bodiless) reply.declaredLength = contentLength(reply.fields);
  }
  if (endStream) finishBody(*stream);
}

void ClientSession::beginData(std::int32_t id, std::size_t length, bool padded, bool endsStream) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  stream->dataFrame = Stream::DataFrame{
      true, length, padded, endsStream, stream->reply.received, stream->reply.body.size()};
}

void ClientSession::takeData(std::int32_t id, std::string_view data) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  StreamReply& reply = stream->reply;
  reply.received += data.size();
  if (reply.error) return;
  if (stream->gzip) {
    if (Error error = stream->decoder.decode(data, reply.body)) fail(*stream, error);
  } else {
    reply.body.append(data);
  }
  if (settings_.maxBodyBytes != 0 && reply.body.size() > settings_.maxBodyBytes && !reply.error) {
    reply.tooLarge = true;
    reply.body.clear();
    fail(*stream, protocolError("reply body larger than the limit of " +
                                std::to_string(settings_.maxBodyBytes) + " bytes"));
    // The rest is not worth receiving: the stream is given up (a submission, allowed here).
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

void ClientSession::dataDone(std::int32_t id, bool endStream) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  stream->dataFrame.open = false;
  if (endStream) finishBody(*stream);
}

Error ClientSession::overflowError(const Stream& stream) {
  const StreamReply& reply = stream.reply;
  const Stream::DataFrame& frame = stream.dataFrame;
  if (!frame.open || !reply.headComplete || !reply.declaredLength) return Error();
  // The frame's payload is its length less the padding, which is not known before its end:
  // one length byte and 0 to 255 bytes of padding.
  std::uint64_t padding = frame.padded ? 1 : 0;
  std::uint64_t most =
      frame.receivedBefore + frame.length - std::min<std::uint64_t>(padding, frame.length);
  std::uint64_t least =
      frame.receivedBefore + frame.length - std::min<std::uint64_t>(padding * 256, frame.length);
  if (most <= *reply.declaredLength) return Error();
  std::string declared = std::to_string(*reply.declaredLength);
  // A padded frame that ends the stream may have fallen short of the length instead.
  if (least > *reply.declaredLength || !frame.endsStream) {
    return protocolError("the server sent more body bytes than its content-length of " + declared);
  }
  return protocolError("the stream's body does not match its content-length of " + declared);
}

void ClientSession::finishBody(Stream& stream) {
  StreamReply& reply = stream.reply;
  if (reply.error || reply.complete) return;
  if (reply.declaredLength && reply.received != *reply.declaredLength) {
    fail(stream, protocolError("stream ended after " + std::to_string(reply.received) + " of " +
                               std::to_string(*reply.declaredLength) + " body bytes"));
    return;
  }
  if (stream.gzip) {
    if (Error error = stream.decoder.finish()) {
      fail(stream, error);
      return;
    }
  }
  reply.complete = true;
}

void ClientSession::resetReceived(std::int32_t id, std::uint32_t code) {
  Stream* stream = this->stream(id);
  if (stream == nullptr || stream->reply.complete) return;
  stream->resetByServer = true;
  stream->reply.reset = true;
  if (code == NGHTTP2_REFUSED_STREAM) {
    fail(*stream,
         protocolError("stream " + std::to_string(id) + " refused by the server (REFUSED_STREAM)"));
  } else {
    fail(*stream, protocolError("stream " + std::to_string(id) +
                                " reset by the server: " + errorCodeName(code)));
  }
}

void ClientSession::goawayReceived(std::int32_t lastStream, std::uint32_t code) {
  goaway_ = std::make_pair(lastStream, code);
}

void ClientSession::streamClosed(std::int32_t id, std::uint32_t code) {
  Stream* stream = this->stream(id);
  if (stream == nullptr) return;
  StreamReply& reply = stream->reply;
  if (!reply.complete && !reply.error) {
    if (goaway_ && id > goaway_->first) {
      reply.unprocessed = true;
      fail(*stream,
           protocolError("the server sent GOAWAY (last stream " + std::to_string(goaway_->first) +
                         ", " + errorCodeName(goaway_->second) + ")"));
    } else if (Error overflow = overflowError(*stream);
               overflow && code == NGHTTP2_PROTOCOL_ERROR && !stream->resetByServer) {
      fail(*stream, overflow);  // nghttp2 reset the stream
    } else if (reply.headComplete && reply.declaredLength &&
               reply.received < *reply.declaredLength) {
      fail(*stream, protocolError("stream ended after " + std::to_string(reply.received) + " of " +
                                  std::to_string(*reply.declaredLength) + " body bytes"));
    } else if (!problem_.empty()) {
      fail(*stream, protocolError("stream " + std::to_string(id) + " failed (" +
                                  errorCodeName(code) + "): " + problem_));
    } else {
      fail(*stream, protocolError("stream " + std::to_string(id) + " closed with " +
                                  errorCodeName(code) + " before the reply was complete"));
    }
  }
  endStream(id, *stream);
}

void ClientSession::noteProblem(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  problem_ = quoting::lineSafe(text);
  if (problem_.size() > kLimit) problem_ = problem_.substr(0, kLimit) + "...";
}

void ClientSession::fail(Stream& stream, Error error) {
  StreamReply& reply = stream.reply;
  if (reply.error || reply.complete) return;
  reply.error = std::move(error);
  if (overflowError(stream)) {
    // What arrived of a frame that went past the content-length depends on the reads: none of
    // it is kept.
    reply.received = stream.dataFrame.receivedBefore;
    reply.body.resize(stream.dataFrame.bodyBefore);
  }
}

void ClientSession::endStream(std::int32_t id, Stream& stream) const {
  if (stream.reply.closed) return;
  stream.reply.closed = true;
  if (onStreamClosed) onStreamClosed(id);
}

}  // namespace h2
