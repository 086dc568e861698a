// The request head and chunked body readers: each framing a request can carry, the limits,
// and heads that arrive in pieces.
#include "net/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyFraming;
using http::HeadState;

struct HeadCase {
  const char* name;
  std::string bytes;
  HeadState state;
  int status;  // of a refusal
  std::string message;
  BodyFraming framing;
  std::uint64_t length;
  bool keepAlive;
  bool closeAfterReply;
};

void PrintTo(const HeadCase& c, std::ostream* out) {
  *out << c.name;
}

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ReadsOrRefusesTheHead) {
  const HeadCase& c = GetParam();
  http::HeadParse parse = http::parseRequestHead(c.bytes);
  ASSERT_EQ(parse.state, c.state) << parse.message;
  if (c.state == HeadState::refused) {
    EXPECT_EQ(parse.status, c.status);
    EXPECT_EQ(parse.message, c.message);
    return;
  }
  if (c.state == HeadState::incomplete) return;
  EXPECT_EQ(parse.head.framing, c.framing);
  EXPECT_EQ(parse.head.contentLength, c.length);
  EXPECT_EQ(parse.head.keepAlive, c.keepAlive);
  EXPECT_EQ(parse.head.closeAfterReply, c.closeAfterReply);
  // The head ends at its blank line; what follows is the body.
  EXPECT_EQ(c.bytes.substr(parse.consumed), "body");
}

const std::string kHead = "POST /v1/login HTTP/1.1\r\nHost: x\r\n";
constexpr auto kComplete = HeadState::complete;
constexpr auto kRefused = HeadState::refused;
constexpr auto kNone = BodyFraming::none;
constexpr auto kLength = BodyFraming::length;
constexpr auto kChunked = BodyFraming::chunked;

HeadCase refused(const char* name, std::string bytes, int status, std::string message) {
  return HeadCase{name, std::move(bytes), kRefused, status, std::move(message), kNone, 0, false,
                  false};
}

INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHeadTest,
    ::testing::Values(
        HeadCase{"NoBody", kHead + "\r\nbody", kComplete, 0, "", kNone, 0, true, false},
        HeadCase{"Length", kHead + "Content-Length: 4\r\n\r\nbody", kComplete, 0, "", kLength, 4,
                 true, false},
        HeadCase{"LeadingZeros", kHead + "Content-Length: 0004\r\n\r\nbody", kComplete, 0, "",
                 kLength, 4, true, false},
        HeadCase{"EqualDuplicates",
                 kHead + "Content-Length: 4\r\nContent-Length: 04\r\n\r\nbody", kComplete, 0, "",
                 kLength, 4, true, false},
        HeadCase{"EqualList", kHead + "Content-Length: 4, 4\r\n\r\nbody", kComplete, 0, "",
                 kLength, 4, true, false},
        HeadCase{"TenToTheTwentyThird",
                 kHead + "Content-Length: 100000000000000000000000\r\n\r\nbody", kComplete, 0, "",
                 kLength, UINT64_MAX, true, false},
        HeadCase{"LargestLength", kHead + "Content-Length: 18446744073709551615\r\n\r\nbody",
                 kComplete, 0, "", kLength, UINT64_MAX, true, false},
        HeadCase{"OneOverTheLargest", kHead + "Content-Length: 18446744073709551616\r\n\r\nbody",
                 kComplete, 0, "", kLength, UINT64_MAX, true, false},
        HeadCase{"Chunked", kHead + "Transfer-Encoding: chunked\r\n\r\nbody", kComplete, 0, "",
                 kChunked, 0, true, false},
        HeadCase{"ChunkedInCapitals", kHead + "Transfer-Encoding:  CHUNKED \r\n\r\nbody",
                 kComplete, 0, "", kChunked, 0, true, false},
        HeadCase{"LengthBesideChunked",
                 kHead + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nbody", kComplete,
                 0, "", kChunked, 0, true, true},
        HeadCase{"ConnectionClose", kHead + "Connection: close\r\n\r\nbody", kComplete, 0, "",
                 kNone, 0, false, false},
        HeadCase{"OldVersion", "GET / HTTP/1.0\r\n\r\nbody", kComplete, 0, "", kNone, 0, false,
                 false},
        HeadCase{"OldVersionKeptAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nbody",
                 kComplete, 0, "", kNone, 0, true, false},
        HeadCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\nbody", kComplete, 0, "", kNone, 0,
                 true, false},
        HeadCase{"EmptyLinesFirst", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\nbody", kComplete,
                 0, "", kNone, 0, true, false},
        HeadCase{"NoBlankLineYet", kHead + "Content-Length: 4\r\n", HeadState::incomplete, 0,
                 "", kNone, 0, false, false},
        HeadCase{"HalfARequestLine", "POST /v1/lo", HeadState::incomplete, 0, "", kNone, 0,
                 false, false},
        refused("NegativeLength", kHead + "Content-Length: -1\r\n\r\n", 400,
                "invalid Content-Length header"),
        refused("PlusSign", kHead + "Content-Length: +4\r\n\r\n", 400,
                "invalid Content-Length header"),
        refused("HexLength", kHead + "Content-Length: 0x4\r\n\r\n", 400,
                "invalid Content-Length header"),
        refused("EmptyLength", kHead + "Content-Length: \r\n\r\n", 400,
                "invalid Content-Length header"),
        refused("UnequalDuplicates", kHead + "Content-Length: 3\r\nContent-Length: 5\r\n\r\n",
                400, "conflicting Content-Length headers"),
        refused("UnequalList", kHead + "Content-Length: 3, 5\r\n\r\n", 400,
                "conflicting Content-Length headers"),
        refused("GzipThenChunked", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
                "transfer coding not supported: gzip"),
        refused("ChunkedNotLast", kHead + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400,
                "chunked is not the final transfer coding"),
        refused("ChunkedTwice",
                kHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                "chunked applied more than once"),
        refused("ChunkedInOldVersion",
                "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
                "Transfer-Encoding in an HTTP/1.0 request"),
        refused("ObsoleteFold", kHead + "X-Long: a\r\n  b\r\n\r\n", 400,
                "obsolete line folding in a header field"),
        refused("BlankBeforeColon", kHead + "Content-Length : 4\r\n\r\n", 400,
                "malformed header field"),
        refused("NoColon", kHead + "Content-Length 4\r\n\r\n", 400, "malformed header field"),
        refused("BareCarriageReturn", kHead + "X-A: a\rb\r\n\r\n", 400, "malformed header field"),
        refused("NoTarget", "GARBAGE\r\n\r\n", 400, "malformed request line"),
        refused("NoVersion", "GET /\r\n\r\n", 400, "malformed request line"),
        refused("TwoSpaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed request line"),
        refused("LowercaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", 400,
                "malformed request line"),
        refused("VersionTwo", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
                "HTTP version not supported"),
        refused("BadRequestLineBeforeItsHeadEnds", "GET / HTTP/1.1 x\r\nHost", 400,
                "malformed request line"),
        refused("NoHost", "GET / HTTP/1.1\r\n\r\n", 400, "no Host header"),
        refused("TwoHosts", kHead + "Host: y\r\n\r\n", 400, "more than one Host header"),
        refused("FieldsOverTheLimit", kHead + "X-Big: " + std::string(17000, 'a') + "\r\n\r\n",
                431, "request header fields over 16384 bytes"),
        refused("FieldsOverTheLimitUnfinished", kHead + "X-Big: " + std::string(17000, 'a'),
                431, "request header fields over 16384 bytes"),
        refused("TooManyFields", [] {
          std::string head = kHead;
          for (int i = 0; i < 101; ++i) head += "X-" + std::to_string(i) + ": a\r\n";
          return head + "\r\n";
        }(), 431, "request header fields over 16384 bytes"),
        refused("TargetOverTheLimit", "GET /" + std::string(17000, 'a'), 414,
                "request target too long")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHeadTest, FieldsAndTargetAreReadAsSent) {
  std::string bytes =
      "GET /a%2Fb?redirect=2&x HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nAccept:\t a, b \r\n\r\n";
  http::HeadParse parse = http::parseRequestHead(bytes);
  ASSERT_EQ(parse.state, HeadState::complete) << parse.message;
  EXPECT_EQ(parse.head.method, "GET");
  EXPECT_EQ(parse.head.path(), "/a%2Fb");
  EXPECT_EQ(parse.head.query(), "redirect=2&x");
  EXPECT_EQ(parse.head.version, "HTTP/1.1");
  EXPECT_EQ(parse.head.field("accept"), "a, b");
  EXPECT_EQ(parse.head.field("X-EMPTY"), "");
  EXPECT_EQ(parse.head.fields.size(), 3u);
}

// A server must take the absolute form of a target as well (RFC 9112, 3.2.2).
TEST(RequestHeadTest, AnAbsoluteFormTargetIsRoutedByItsPath) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  for (const Case& c : std::vector<Case>{{"http://x/healthz", "/healthz", ""},
                                         {"HTTPS://x:8443/v1/a?b=1", "/v1/a", "b=1"},
                                         {"http://x", "/", ""},
                                         {"http://x?q", "/", "q"},
                                         {"/http://x/a", "/http://x/a", ""},
                                         {"ftp://x/a", "ftp://x/a", ""}}) {
    std::string bytes = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    http::HeadParse parse = http::parseRequestHead(bytes);
    ASSERT_EQ(parse.state, HeadState::complete) << c.target << ": " << parse.message;
    EXPECT_EQ(parse.head.path(), c.path) << c.target;
    EXPECT_EQ(parse.head.query(), c.query) << c.target;
  }
}

TEST(RequestHeadTest, TheRequestLineOfAnUnfinishedHeadIsKeptForTheLog) {
  http::HeadParse parse = http::parseRequestHead("POST /a HTTP/1.1\r\nHo");
  EXPECT_EQ(parse.state, HeadState::incomplete);
  EXPECT_EQ(parse.head.method, "POST");
  EXPECT_EQ(parse.head.target, "/a");
  EXPECT_EQ(parse.head.version, "HTTP/1.1");
}

TEST(RequestHeadTest, TheRefusedRequestLineIsKeptForTheLog) {
  http::HeadParse parse = http::parseRequestHead("GARBAGE\r\n\r\n");
  EXPECT_EQ(parse.head.method, "GARBAGE");
  EXPECT_EQ(parse.head.target, "");
  parse = http::parseRequestHead("GET /x HTTP/9.9\r\n\r\n");
  EXPECT_EQ(parse.head.target, "/x");
  EXPECT_EQ(parse.head.version, "HTTP/9.9");
}

TEST(RequestHeadTest, AHeadInEveryPieceIsIncompleteUntilItsBlankLine) {
  const std::string bytes = kHead + "Content-Length: 4\r\n\r\n";
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(http::parseRequestHead(bytes.substr(0, size)).state, HeadState::incomplete) << size;
  }
  EXPECT_EQ(http::parseRequestHead(bytes).state, HeadState::complete);
}

struct ChunkCase {
  const char* name;
  std::string bytes;
  std::string data;   // decoded, when it ends
  std::string error;  // empty: it ends well
  std::string rest;   // left unconsumed after the end
};

void PrintTo(const ChunkCase& c, std::ostream* out) {
  *out << c.name;
}

class ChunkedDecoderTest : public ::testing::TestWithParam<ChunkCase> {};

// Whole, and one byte at a time: the same data, the same end, the same error.
TEST_P(ChunkedDecoderTest, DecodesWholeAndByteByByte) {
  const ChunkCase& c = GetParam();
  for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
    http::ChunkedDecoder decoder;
    std::string data;
    std::string error;
    std::size_t at = 0;
    bool done = false;
    while (at < c.bytes.size() && !done && error.empty()) {
      http::ChunkedDecoder::Step step =
          decoder.feed(std::string_view(c.bytes).substr(at, piece), &data);
      at += step.consumed;
      done = step.done;
      error = step.error;
    }
    EXPECT_EQ(error, c.error) << piece;
    if (c.error.empty()) {
      EXPECT_TRUE(done) << piece;
      EXPECT_EQ(data, c.data) << piece;
      EXPECT_EQ(decoder.dataBytes(), c.data.size());
      EXPECT_EQ(c.bytes.substr(at), c.rest) << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedDecoderTest,
    ::testing::Values(
        ChunkCase{"TwoChunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\nNEXT", "abcd", "", "NEXT"},
        ChunkCase{"HexInBothCases", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
                  "01234567890123456789", "", ""},
        ChunkCase{"Extensions", "3;name=value\r\nabc\r\n0; last\r\n\r\n", "abc", "", ""},
        ChunkCase{"BlanksBeforeExtension", "3 ;x\r\nabc\r\n0\r\n\r\n", "abc", "", ""},
        ChunkCase{"Trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nGET", "abc", "",
                  "GET"},
        ChunkCase{"BareLineFeeds", "3\nabc\n0\n\n", "abc", "", ""},
        ChunkCase{"LeadingZeros", "0003\r\nabc\r\n0\r\n\r\n", "abc", "", ""},
        ChunkCase{"NoSize", "\r\nabc\r\n0\r\n\r\n", "", "malformed chunk size", ""},
        ChunkCase{"NegativeSize", "-3\r\nabc\r\n0\r\n\r\n", "", "malformed chunk size", ""},
        ChunkCase{"NotHex", "3g\r\nabc\r\n0\r\n\r\n", "", "malformed chunk size", ""},
        ChunkCase{"SpaceInsideTheSize", "1 2\r\nab\r\n0\r\n\r\n", "", "malformed chunk size", ""},
        ChunkCase{"HugeSize", "10000000000000000\r\n", "", "chunk size too large", ""},
        ChunkCase{"DataLongerThanItsSize", "3\r\nabcd\r\n0\r\n\r\n", "",
                  "chunk data not followed by a line end", ""},
        ChunkCase{"CarriageReturnAlone", "3\rabc\r\n0\r\n\r\n", "",
                  "CR without LF in a chunked body", ""},
        ChunkCase{"EndlessExtension", "3;" + std::string(5000, 'x'), "", "chunk size line too long",
                  ""},
        ChunkCase{"EndlessTrailer", "0\r\nX: " + std::string(17000, 'x'), "",
                  "trailer fields too long", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
