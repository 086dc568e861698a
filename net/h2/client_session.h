// The client side of one HTTP/2 connection, without the connection: requests go in as
// field lists and bodies, received bytes go in as they arrive, and the bytes to send and
// each stream's reply come out. nghttp2 does the framing, HPACK and flow control; this code
// turns its callbacks into replies (status, fields, gzip-decoded body) under the same rules
// as the HTTP/1.1 reply parser (net/http_reply.h), and words every failure in one line.
// Sockets, TLS and deadlines belong to the caller (net/h2/stream_exchange.h for one request
// on a connection of its own), so that any number of streams can share one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/gzip.h"
#include "net/http_reply.h"

struct nghttp2_session;

namespace h2 {

// The reply of one stream, filled as frames arrive.
struct StreamReply {
  int status = 0;      // of the final head; 0 before
  bool begun = false;  // a reply head has begun to arrive
  bool headComplete = false;
  bool complete = false;                 // the stream ended and the body is whole
  bool closed = false;                   // the stream is over, complete or not
  std::vector<http::ReplyField> fields;  // the final head's fields, pseudo-header fields aside
  // With keepHeadText: every head received, each as "HTTP/2 stream <id>\n:status: 200\n
  // <name>: <value>\n...\n" ended by a blank line (the wire view).
  std::string headText;
  std::string body;  // decoded
  // Before headComplete: why no reply arrived. After it: why the body is partial.
  Error error;
  std::optional<std::uint64_t> declaredLength;  // content-length
  std::uint64_t received = 0;                   // body bytes received, before decoding
  bool reset = false;                           // the server ended the stream with RST_STREAM
  bool tooLarge = false;                        // the decoded body outgrew Settings::maxBodyBytes
  bool unprocessed = false;  // above the last stream id of the server's GOAWAY: never handled

  // The value of the first field named `name` (compared case-insensitively), or null.
  const std::string* findField(std::string_view name) const;
};

class ClientSession {
 public:
  struct Settings {
    // Most bytes accepted for one header block (each field counted as name, value and 32,
    // as SETTINGS_MAX_HEADER_LIST_SIZE counts them), announced to the server. nghttp2 itself
    // takes no more than a few CONTINUATION frames after HEADERS (about 140 KiB).
    std::size_t maxHeaderListBytes = std::size_t{64} * 1024;
    // The receive window of each stream and of the connection.
    std::int32_t windowBytes = 1 << 20;
    // Most bytes of one reply body, decoded; a larger one fails its stream (tooLarge) and
    // the stream is cancelled. 0: no limit.
    std::uint64_t maxBodyBytes = 0;
  };

  // A session that sends the connection preface and SETTINGS first. Errors: "out of memory".
  static Result<std::unique_ptr<ClientSession>> create(Settings settings);
  static Result<std::unique_ptr<ClientSession>> create() { return create(Settings()); }
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Queues a request: `fields` with the pseudo-header fields first, names in lower case;
  // `body` sent as DATA after them (none when empty). Returns the stream's id.
  Result<std::int32_t> submit(const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string body, bool replyToHead, bool keepHeadText);

  // Appends the bytes waiting to be sent to `out`. The error ends the connection.
  Error takeOutput(std::string& out);

  // Takes received bytes. The error (kind protocol) ends the connection: every stream not
  // over has failed with it.
  Error receive(std::string_view bytes);

  // The connection has ended: every stream not over fails ("server closed the connection
  // without replying", "connection closed after 10 of 125 body bytes", or the GOAWAY that
  // came before).
  void connectionEnded();

  // The stream's reply; null for an unknown id.
  const StreamReply* reply(std::int32_t id) const;
  StreamReply* reply(std::int32_t id);
  // Forgets a stream that is over.
  void release(std::int32_t id);
  // Gives up a stream that is not over: RST_STREAM (CANCEL) goes out with the next output,
  // and the stream is forgotten without onStreamClosed.
  void cancel(std::int32_t id);

  // The server's SETTINGS_MAX_CONCURRENT_STREAMS as last announced (before its SETTINGS,
  // the 100 that nghttp2 assumes).
  std::uint32_t serverMaxStreams() const;
  // Whether the server sent GOAWAY: no new stream may start on this connection.
  bool goingAway() const { return goaway_.has_value(); }

  // Whether the stream's request (headers and body) has gone into the output.
  bool requestSent(std::int32_t id) const;

  // Whether the server answered with an HTTP/1.x status line instead of HTTP/2.
  bool answeredHttp1() const;

  // Whether the server's SETTINGS frame (its connection preface) has arrived.
  bool serverSettingsSeen() const { return serverSettingsSeen_; }

  // Whether nghttp2 still wants to read or write; neither once the connection is over.
  bool wantsRead() const;
  bool wantsWrite() const;

  // Called when a stream is over (complete or failed), with its id: for callers that run
  // many streams.
  std::function<void(std::int32_t)> onStreamClosed;

  // What the callbacks do; public for the C callbacks only.
  struct Stream {
    StreamReply reply;
    std::string requestBody;
    std::size_t bodySent = 0;
    bool requestSent = false;
    bool replyToHead = false;
    bool keepHeadText = false;
    bool gzip = false;
    gzip::Decoder decoder;
    std::size_t headBytes = 0;  // of the header block being received
    int blockStatus = 0;        // of the header block being received
    bool resetByServer = false;
    // The DATA frame being received. nghttp2 drops a frame from the piece that takes the
    // body past its content-length and resets the stream, so how much of that frame arrived
    // depends on how the bytes were read: such a frame is dropped whole.
    struct DataFrame {
      bool open = false;       // begun, its end not yet seen
      std::size_t length = 0;  // payload as framed, padding included
      bool padded = false;
      bool endsStream = false;
      std::uint64_t receivedBefore = 0;  // body bytes received before it
      std::size_t bodyBefore = 0;        // decoded body bytes before it
    };
    DataFrame dataFrame;
  };
  Stream* stream(std::int32_t id);
  void beginHeaders(std::int32_t id);
  bool takeHeader(std::int32_t id, std::string_view name, std::string_view value);
  void headersDone(std::int32_t id, bool endStream);
  void beginData(std::int32_t id, std::size_t length, bool padded, bool endsStream);
  void takeData(std::int32_t id, std::string_view data);
  void dataDone(std::int32_t id, bool endStream);
  void resetReceived(std::int32_t id, std::uint32_t code);
  void goawayReceived(std::int32_t lastStream, std::uint32_t code);
  void settingsReceived() { serverSettingsSeen_ = true; }
  void streamClosed(std::int32_t id, std::uint32_t code);
  // Keeps nghttp2's description of what it found wrong, as one line of at most 200 bytes
  // (it may quote the server's bytes).
  void noteProblem(std::string_view text);

 private:
  explicit ClientSession(Settings settings) : settings_(settings) {}
  Error feed(std::string_view bytes);  // to nghttp2
  static Error notHttp2(std::string_view statusLine);
  void finishBody(Stream& stream);
  // The error of a stream whose open DATA frame takes its body past its content-length;
  // none when it does not.
  static Error overflowError(const Stream& stream);
  void fail(Stream& stream, Error error);
  void endStream(std::int32_t id, Stream& stream) const;

  Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool serverSettingsSeen_ = false;
  std::optional<std::pair<std::int32_t, std::uint32_t>> goaway_;  // last stream, error code
  std::string problem_;  // what nghttp2 last found wrong in the server's frames
  // The server's first bytes while they may begin an HTTP/1.x reply instead of HTTP/2.
  std::string start_;
  bool startChecked_ = false;
};

// The name of an HTTP/2 error code, "PROTOCOL_ERROR"; "error 0x1f" for one without a name.
std::string errorCodeName(std::uint32_t code);

}  // namespace h2
