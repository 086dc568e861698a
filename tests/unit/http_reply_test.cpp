// The reply parser on whole replies, on every split of each reply into two pieces, and
// byte by byte: framing, interim replies, gzip, and the exact description of each fault.
#include "net/http_reply.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/gzip.h"

using namespace std::string_literals;

namespace {

// gzip of `text` (one member, default level), written by zlib's deflate.
std::string gzipped(std::string_view text) {
  return gzip::compress(text).value;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

const std::string kText = repeated("The quick brown fox jumps over the lazy dog. ", 2000);
const std::string kGzipText = gzipped(kText);
const std::string kGzipHi = gzipped("hi");

std::string withLength(std::string_view head, const std::string& body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Outcome {
  bool headComplete = false;
  bool complete = false;
  int status = 0;
  std::string body;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{head " << o.headComplete << ", complete " << o.complete << ", status " << o.status
             << ", body " << http::quoted(o.body) << " (" << o.body.size() << " bytes), error "
             << http::quoted(o.error, 300) << "}";
}

struct Case {
  std::string name;
  std::string input;
  bool eof;  // the connection ends after the input
  Outcome expected;
  bool replyToHead = false;
};

Outcome run(const Case& c, const std::vector<std::string_view>& pieces) {
  http::ReplyParser parser(http::ReplyParser::Settings{.replyToHead = c.replyToHead});
  for (std::string_view piece : pieces) parser.feed(piece);
  if (c.eof) parser.finish();
  return {parser.headComplete(), parser.complete(), parser.status(), parser.body(),
          parser.error().message()};
}

Outcome complete(int status, std::string body) {
  return {true, true, status, std::move(body), ""};
}
Outcome partial(int status, std::string body, std::string error) {
  return {true, false, status, std::move(body), std::move(error)};
}
Outcome refused(std::string error) {
  return {false, false, 0, "", std::move(error)};
}
Outcome refusedAfterStatus(int status, std::string error) {
  return {false, false, status, "", std::move(error)};
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Case> cases() {
  std::string bigField = "X-Big: " + std::string(100 * 1024, 'v') + "\r\n";
  std::string hugeField = "X-Huge: " + std::string(http::kMaxHeadBytes, 'v') + "\r\n";
  std::string crcBroken = kGzipText;
  crcBroken[crcBroken.size() - 6] ^= 0x55;  // the CRC-32 in the member's trailer
  std::string badMagic = kGzipHi;
  badMagic[0] = 'x';
  return {
      // Content-Length.
      {"length", kOk + "Content-Length: 5\r\n\r\nhello", false, complete(200, "hello")},
      {"length_ignores_extra", kOk + "Content-Length: 5\r\n\r\nhelloEXTRA", true,
       complete(200, "hello")},
      {"length_zero", kOk + "Content-Length: 0\r\n\r\n", false, complete(200, "")},
      {"length_name_any_case", kOk + "content-LENGTH:  2 \r\n\r\nhi", false, complete(200, "hi")},
      {"length_repeated_equal", kOk + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi", false,
       complete(200, "hi")},
      {"length_leading_zeros", kOk + "Content-Length: 002\r\n\r\nhi", false, complete(200, "hi")},
      {"bare_line_feeds", "HTTP/1.1 201 Created\nContent-Length: 2\n\nhi", false,
       complete(201, "hi")},
      {"status_without_reason", "HTTP/1.1 500\r\nContent-Length: 1\r\n\r\nx", false,
       complete(500, "x")},
      {"status_with_empty_reason", "HTTP/1.0 404 \r\nContent-Length: 1\r\n\r\nx", false,
       complete(404, "x")},
      {"body_with_nul_and_crlf", kOk + "Content-Length: 6\r\n\r\n\0%\r\n\r\n"s, false,
       complete(200, "\0%\r\n\r\n"s)},
      {"big_header_line", kOk + bigField + "Content-Length: 2\r\n\r\nok", false,
       complete(200, "ok")},
      // Connection close.
      {"close_delimited", kOk + "\r\nabc", true, complete(200, "abc")},
      {"close_delimited_open", kOk + "\r\nabc", false, {true, false, 200, "abc", ""}},
      {"close_delimited_empty", "HTTP/1.0 200 OK\r\n\r\n", true, complete(200, "")},
      // Chunked.
      {"chunked",
       kChunkedHead + "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", false,
       complete(200, "hello world")},
      {"chunked_hex_forms",
       kChunkedHead + "000A\r\n0123456789\r\na \t;x\r\nabcdefghij\r\n0\r\n\r\n", false,
       complete(200, "0123456789abcdefghij")},
      {"chunked_bare_line_feeds", kChunkedHead + "2\nhi\n0\n\n", false, complete(200, "hi")},
      {"chunked_coding_any_case",
       kOk + "transfer-encoding: Chunked\r\nContent-Length: 99\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false,
       complete(200, "hi")},
      {"chunked_ignores_extra", kChunkedHead + "2\r\nhi\r\n0\r\n\r\nEXTRA", true,
       complete(200, "hi")},
      // Replies without a body.
      {"no_content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
       complete(204, "")},
      {"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, complete(304, "")},
      {"reply_to_head", kOk + "Content-Length: 10\r\n\r\n", false, complete(200, ""), true},
      {"switching_protocols", "HTTP/1.1 101 Switching\r\n\r\nxyz", false, complete(101, "")},
      // Interim replies.
      {"interim_skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + kOk +
           "Content-Length: 2\r\n\r\nok",
       false, complete(200, "ok")},
      {"interim_only", "HTTP/1.1 100 Continue\r\n\r\n", true,
       refused("connection closed before the end of the reply headers")},
      // gzip.
      {"gzip", withLength(kOk + "Content-Encoding: gzip\r\n", kGzipText), false,
       complete(200, kText)},
      {"gzip_any_case_and_x_gzip", withLength(kOk + "content-encoding:  X-GZIP \r\n", kGzipHi),
       false, complete(200, "hi")},
      {"gzip_chunked",
       kOk + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n" +
           kGzipHi.substr(0, 3) + "\r\n" + hex(kGzipHi.size() - 3) + "\r\n" + kGzipHi.substr(3) +
           "\r\n0\r\n\r\n",
       false, complete(200, "hi")},
      {"gzip_close_delimited", kOk + "Content-Encoding: gzip\r\n\r\n" + kGzipHi, true,
       complete(200, "hi")},
      {"gzip_members", withLength(kOk + "Content-Encoding: gzip\r\n", kGzipHi + gzipped(" there")),
       false, complete(200, "hi there")},
      {"gzip_empty", kOk + "Content-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", false,
       complete(200, "")},
      {"other_coding_kept", withLength(kOk + "Content-Encoding: br\r\n", kGzipHi), false,
       complete(200, kGzipHi)},
      {"coding_list_kept", withLength(kOk + "Content-Encoding: gzip, br\r\n", kGzipHi), false,
       complete(200, kGzipHi)},
      {"gzip_cut_short",
       withLength(kOk + "Content-Encoding: gzip\r\n", kGzipText.substr(0, kGzipText.size() - 8)),
       false, partial(200, kText, "gzip data cut short")},
      {"gzip_bad_crc", withLength(kOk + "Content-Encoding: gzip\r\n", crcBroken), false,
       partial(200, kText, "corrupt gzip data: incorrect data check")},
      {"gzip_bad_magic", withLength(kOk + "Content-Encoding: gzip\r\n", badMagic), false,
       partial(200, "", "corrupt gzip data: incorrect header check")},
      {"gzip_trailing_garbage", withLength(kOk + "Content-Encoding: gzip\r\n", kGzipHi + "xx"),
       false, partial(200, "hi", "corrupt gzip data: incorrect header check")},
      {"gzip_connection_cut",
       kOk + "Content-Encoding: gzip\r\n\r\n" + kGzipText.substr(0, kGzipText.size() - 8), true,
       partial(200, kText, "gzip data cut short")},
      // The connection ends early.
      {"no_reply", "", true, refused("server closed the connection without replying")},
      {"cut_in_status_line", "HTTP/1.1 2", true,
       refused("connection closed before the end of the reply headers")},
      {"cut_in_headers", kOk + "Content-Length: 5\r\n", true,
       refusedAfterStatus(200, "connection closed before the end of the reply headers")},
      {"cut_in_length_body", kOk + "Content-Length: 125\r\n\r\nhello", true,
       partial(200, "hello", "connection closed after 5 of 125 body bytes")},
      {"cut_in_chunk", kChunkedHead + "5\r\nhel", true,
       partial(200, "hel", "connection closed inside the chunked body")},
      {"cut_in_chunk_line", kChunkedHead + "5\r\nhello\r\n1", true,
       partial(200, "hello", "connection closed inside the chunked body")},
      {"cut_before_last_line", kChunkedHead + "5\r\nhello\r\n0\r\n", true,
       partial(200, "hello", "connection closed inside the chunked body")},
      {"huge_chunk_cut", kChunkedHead + "ffffffffffffffff\r\nabc", true,
       partial(200, "abc", "connection closed inside the chunked body")},
      {"huge_length_cut", kOk + "Content-Length: 999999999999999999\r\n\r\nabc", true,
       partial(200, "abc", "connection closed after 3 of 999999999999999999 body bytes")},
      // Malformed heads.
      {"not_http", "garbage\r\n", false,
       refused("malformed HTTP reply: invalid status line \"garbage\"")},
      {"binary_status_line", "\x16\x03\x01\x02\x00\r\n"s, false,
       refused("malformed HTTP reply: invalid status line \"\\x16\\x03\\x01\\x02\\x00\"")},
      {"long_status_line", "HTTP/1.1 " + std::string(100, 'x') + "\r\n", false,
       refused("malformed HTTP reply: invalid status line \"HTTP/1.1 " + std::string(55, 'x') +
               "...\"")},
      {"version_two", "HTTP/2.0 200 OK\r\n", false,
       refused("malformed HTTP reply: unsupported protocol version \"HTTP/2.0\"")},
      {"version_short", "HTTP/2 200\r\n", false,
       refused("malformed HTTP reply: invalid status line \"HTTP/2 200\"")},
      {"status_letters", "HTTP/1.1 2x0 OK\r\n", false,
       refused("malformed HTTP reply: invalid status line \"HTTP/1.1 2x0 OK\"")},
      {"status_four_digits", "HTTP/1.1 2000 OK\r\n", false,
       refused("malformed HTTP reply: invalid status line \"HTTP/1.1 2000 OK\"")},
      {"status_too_small", "HTTP/1.1 099 OK\r\n", false,
       refused("malformed HTTP reply: invalid status code \"099\"")},
      {"leading_empty_line", "\r\n" + kOk, false,
       refused("malformed HTTP reply: invalid status line \"\"")},
      {"header_without_colon", kOk + "NoColon\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: header line without a colon \"NoColon\"")},
      {"header_name_with_blank", kOk + "Bad Name: x\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid header name \"Bad Name\"")},
      {"header_blank_before_colon", kOk + "Content-Length : 1\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid header name \"Content-Length \"")},
      {"header_name_empty", kOk + ": x\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid header name \"\"")},
      {"fold_first", kOk + " folded\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: folded line before any header \" folded\"")},
      {"length_letters", kOk + "Content-Length: abc\r\n\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid Content-Length \"abc\"")},
      {"length_negative", kOk + "Content-Length: -1\r\n\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid Content-Length \"-1\"")},
      {"length_empty", kOk + "Content-Length:\r\n\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: invalid Content-Length \"\"")},
      {"length_too_long", kOk + "Content-Length: 18446744073709551616\r\n\r\n", false,
       refusedAfterStatus(200,
                          "malformed HTTP reply: invalid Content-Length \"18446744073709551616\"")},
      {"length_conflict", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
       refusedAfterStatus(200, "malformed HTTP reply: conflicting Content-Length values \"5,6\"")},
      {"transfer_coding_unknown", kOk + "Transfer-Encoding: gzip\r\n\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: unsupported Transfer-Encoding \"gzip\"")},
      {"transfer_coding_list", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
       refusedAfterStatus(200,
                          "malformed HTTP reply: unsupported Transfer-Encoding \"gzip, chunked\"")},
      {"head_too_long", kOk + hugeField + "\r\n", false,
       refusedAfterStatus(200, "malformed HTTP reply: reply head longer than 1048576 bytes")},
      // Malformed chunked bodies.
      {"chunk_size_letters", kChunkedHead + "zz\r\n", false,
       partial(200, "", "malformed chunked body: invalid chunk size \"zz\"")},
      {"chunk_size_empty", kChunkedHead + "2\r\nhi\r\n\r\n", false,
       partial(200, "hi", "malformed chunked body: invalid chunk size \"\"")},
      {"chunk_size_trailing_junk", kChunkedHead + "5 x\r\n", false,
       partial(200, "", "malformed chunked body: invalid chunk size \"5 x\"")},
      {"chunk_size_negative", kChunkedHead + "-5\r\n", false,
       partial(200, "", "malformed chunked body: invalid chunk size \"-5\"")},
      {"chunk_size_overflow", kChunkedHead + "10000000000000000\r\n", false,
       partial(200, "", "malformed chunked body: chunk size too large \"10000000000000000\"")},
      {"chunk_data_too_long", kChunkedHead + "5\r\nhelloXX\r\n", false,
       partial(200, "hello", "malformed chunked body: no line break after chunk data")},
      {"chunk_line_too_long", kChunkedHead + "1;" + std::string(70000, 'x'), false,
       partial(200, "", "malformed chunked body: chunk-size line longer than 65536 bytes")},
      {"trailer_too_long", kChunkedHead + "0\r\nT: " + std::string(http::kMaxHeadBytes, 't'), false,
       partial(200, "", "malformed chunked body: trailer section longer than 1048576 bytes")},
  };
}

TEST(ReplyParser, WholeInput) {
  for (const Case& c : cases()) {
    EXPECT_EQ(run(c, {c.input}), c.expected) << c.name;
  }
}

TEST(ReplyParser, ByteByByte) {
  for (const Case& c : cases()) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < c.input.size(); ++i)
      pieces.push_back(std::string_view(c.input).substr(i, 1));
    EXPECT_EQ(run(c, pieces), c.expected) << c.name;
  }
}

TEST(ReplyParser, EverySplitInTwo) {
  for (const Case& c : cases()) {
    if (c.input.size() > 4096) continue;
    std::string_view input = c.input;
    for (std::size_t at = 0; at <= input.size(); ++at) {
      EXPECT_EQ(run(c, {input.substr(0, at), input.substr(at)}), c.expected)
          << c.name << " at " << at;
    }
  }
}

TEST(ReplyParser, FieldsOfTheFinalReply) {
  http::ReplyParser parser;
  parser.feed(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 302 Found\r\nlocation:   /next  \r\nX-Folded: a\r\n \t b \r\n\tc\r\n"
      "LOCATION: /second\r\nEmpty:\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(parser.complete()) << parser.error().message();
  EXPECT_EQ(parser.status(), 302);
  EXPECT_EQ(parser.findField("X-Interim"), nullptr);
  ASSERT_NE(parser.findField("Location"), nullptr);
  EXPECT_EQ(*parser.findField("Location"), "/next");
  ASSERT_NE(parser.findField("x-folded"), nullptr);
  EXPECT_EQ(*parser.findField("x-folded"), "a b c");
  ASSERT_NE(parser.findField("EMPTY"), nullptr);
  EXPECT_EQ(*parser.findField("EMPTY"), "");
  EXPECT_EQ(parser.fields().size(), 5u);
}

TEST(ReplyParser, GzipExpandingTo256MiB) {
  constexpr std::size_t kExpanded = std::size_t{256} << 20;
  // 256 MiB of zeros, compressed piece by piece.
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_RLE), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string compressed;
  std::string out(1 << 16, '\0');
  for (std::size_t done = 0; done < kExpanded; done += zeros.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    int flush = done + zeros.size() == kExpanded ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      compressed.append(out.data(), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  ASSERT_LT(compressed.size(), std::size_t{1} << 20);

  http::ReplyParser parser;
  parser.feed(kOk + "Content-Encoding: gzip\r\nContent-Length: " +
              std::to_string(compressed.size()) + "\r\n\r\n");
  for (std::size_t at = 0; at < compressed.size(); at += 64 * 1024) {
    parser.feed(std::string_view(compressed).substr(at, 64 * 1024));
  }
  ASSERT_TRUE(parser.complete()) << parser.error().message();
  EXPECT_EQ(parser.body().size(), kExpanded);
  bool allZero = true;
  for (std::size_t at = 0; at < kExpanded; at += zeros.size()) {
    allZero = allZero && std::memcmp(parser.body().data() + at, zeros.data(), zeros.size()) == 0;
  }
  EXPECT_TRUE(allZero);
}

// --max-body's parser side: a body of exactly the limit passes; one byte more fails the reply
// as too large, however it is framed, a declared length before any body byte is taken, and a
// gzip body by its decoded size.
TEST(ReplyParser, ABodyLimitCountsDecodedBytes) {
  constexpr std::uint64_t kLimit = 100;
  const std::string atLimit(kLimit, 'a');
  const std::string overLimit(kLimit + 1, 'a');
  const std::string tooLarge = "reply body larger than the limit of 100 bytes";
  struct LimitCase {
    const char* name;
    std::string input;
    bool eof;
    bool over;
  };
  const LimitCase cases[] = {
      {"length at the limit", withLength(kOk, atLimit), false, false},
      {"length over the limit", withLength(kOk, overLimit), false, true},
      {"declared length only", kOk + "Content-Length: 1000000000\r\n\r\n", false, true},
      {"to the close, at the limit", kOk + "\r\n" + atLimit, true, false},
      {"to the close, over", kOk + "\r\n" + overLimit, true, true},
      {"chunked, over",
       kChunkedHead + "40\r\n" + std::string(64, 'a') + "\r\n25\r\n" + std::string(37, 'b') +
           "\r\n0\r\n\r\n",
       false, true},
      {"gzip at the limit", withLength(kOk + "Content-Encoding: gzip\r\n", gzipped(atLimit)), false,
       false},
      {"gzip expanding past it", withLength(kOk + "Content-Encoding: gzip\r\n", kGzipText), false,
       true},
  };
  for (const LimitCase& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      http::ReplyParser parser(http::ReplyParser::Settings{.maxBodyBytes = kLimit});
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        parser.feed(std::string_view(c.input).substr(at, piece));
      }
      if (c.eof) parser.finish();
      EXPECT_EQ(parser.complete(), !c.over) << parser.error().message();
      EXPECT_EQ(parser.bodyTooLarge(), c.over);
      EXPECT_EQ(parser.error().message(), c.over ? tooLarge : "");
      EXPECT_LE(parser.body().size(), kLimit + 1);
    }
  }
}

}  // namespace
