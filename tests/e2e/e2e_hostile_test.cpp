// Hostile servers through the real binary: replies cut short, malformed framing, corrupt or
// enormous gzip bodies, redirect loops and unusable Locations, oversized header lines. Each
// row names what the scripted server does and the console lines that the run must end with:
// the request-failed line when no usable reply head arrived, otherwise the status, the body
// exactly as far as it arrived (decoded) and the report of that body. Every run exits with
// status 0, writes nothing to standard error and is over well within the 10-second limit.
//
// The client's standard output goes to a file, so that a reply of hundreds of megabytes is
// checked piece by piece instead of being held by the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"

namespace {

using scripted::httpReply;
using scripted::parseRequest;
using scripted::Step;

constexpr std::chrono::seconds kLimitPlusOne{11};

const std::string kRefusal = R"({"code":401,"message":"denied"})";
const std::string kRefusalLine = "[FAIL] 登录失败: code=401 message=denied\n";
const std::string kCutShort = "[ERROR] parse response: unexpected end of JSON input\n";
const std::string kLoginUrl(e2e::kLoginUrl);

// ---------------------------------------------------------------------------------------------
// Replies.

// A reply head with a chunked body following it.
std::string chunkedHead(std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(extraHeaders) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

// A head declaring `length` body bytes, whatever follows it.
std::string lengthHead(std::uint64_t length, std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string redirect(int status, std::string_view location) {
  return "HTTP/1.1 " + std::to_string(status) + " Redirect\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 0\r\n\r\n";
}

void appendLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// gzip members written by hand with stored (uncompressed) deflate blocks, so that every
// corruption below hits a known byte whatever the zlib version.
constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

std::string storedBlock(std::string_view data, bool final) {
  std::string out(1, final ? '\x01' : '\x00');
  appendLe(out, static_cast<std::uint32_t>(data.size()), 2);
  appendLe(out, static_cast<std::uint32_t>(~data.size()), 2);
  out += data;
  return out;
}

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// CRC-32 and size of the uncompressed data.
std::string gzipTrailer(std::string_view data, std::uint32_t crcFlip = 0) {
  std::string out;
  appendLe(out, crcOf(data) ^ crcFlip, 4);
  appendLe(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

std::string gzipStored(std::string_view data) {
  return std::string(kGzipHeader) + storedBlock(data, true) + gzipTrailer(data);
}

// A real deflate stream of `spaces` blanks followed by `tail`: a few hundred kilobytes on
// the wire for hundreds of megabytes decoded.
std::string gzipOfSpacesThen(std::size_t spaces, std::string_view tail) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const std::string blanks(1 << 20, ' ');
  std::string out;
  std::string window(1 << 16, '\0');
  auto pump = [&](std::string_view input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(window.data());
      stream.avail_out = static_cast<uInt>(window.size());
      deflate(&stream, flush);
      out.append(window.data(), window.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  for (std::size_t left = spaces; left > 0;) {
    std::size_t piece = std::min(left, blanks.size());
    pump(std::string_view(blanks).substr(0, piece), Z_NO_FLUSH);
    left -= piece;
  }
  pump(tail, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Expected console outcomes.

// What the console shows after the request lines.
struct Outcome {
  // The request-failed line: the URL in it and the cause. Empty cause: a reply was printed.
  std::string url;
  std::string cause;
  // Otherwise the status, the printed raw reply (`blanks` blanks, then `body`) and the lines
  // of its report.
  int status = 0;
  std::size_t blanks = 0;
  std::string body;
  std::string report;
};

Outcome requestFailed(std::string cause, std::string url = kLoginUrl) {
  Outcome out;
  out.url = std::move(url);
  out.cause = std::move(cause);
  return out;
}

Outcome printed(std::string body, std::string report, int status = 200, std::size_t blanks = 0) {
  return Outcome{"", "", status, blanks, std::move(body), std::move(report)};
}

struct HostileCase {
  const char* name;
  std::function<std::vector<Step>()> script;  // the server's answers, request by request
  std::size_t requests;                       // how many requests the server receives
  Outcome outcome;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

// The same reply to `count` requests in a row.
std::vector<Step> repeated(const std::string& raw, int count) {
  return std::vector<Step>(static_cast<std::size_t>(count), scripted::reply(raw));
}

std::function<std::vector<Step>()> once(std::string raw) {
  return [raw = std::move(raw)] { return std::vector<Step>{scripted::reply(raw)}; };
}

constexpr std::size_t k256MiB = std::size_t{256} << 20;

std::vector<HostileCase> hostileCases() {
  const std::string gzipHeaders = "Content-Encoding: gzip\r\n";
  const std::string whole = gzipStored(kRefusal);
  const std::string cutGzip =
      std::string(kGzipHeader) + storedBlock(kRefusal, true).substr(0, 5 + 20);
  // 16 bytes in a stored block, then a block header of the reserved type 3.
  const std::string corruptBlock = std::string(kGzipHeader) +
                                   storedBlock(kRefusal.substr(0, 16), false) +
                                   "\x07 invalid block type follows" + gzipTrailer(kRefusal);
  std::string badMagic = whole;
  badMagic[1] = '\x8c';
  const std::string hugeHeader = "X-Big: " + std::string(100 * 1024, 'h') + "\r\n";
  return {
      // Cut off before the reply head is complete.
      {"ClosedWithoutAByte", once(""), 1,
       requestFailed("server closed the connection without replying")},
      {"ClosedMidStatusLine", once("HTTP/1.1 2"), 1,
       requestFailed("connection closed before the end of the reply headers")},
      {"ClosedMidHeaders", once("HTTP/1.1 200 OK\r\nContent-Type: appl"), 1,
       requestFailed("connection closed before the end of the reply headers")},
      {"ClosedBeforeTheBlankLine", once("HTTP/1.1 200 OK\r\nContent-Length: 31\r\n"), 1,
       requestFailed("connection closed before the end of the reply headers")},
      {"NotHttp", once("SSH-2.0-OpenSSH_9.2\r\n"), 1,
       requestFailed("malformed HTTP reply: invalid status line \"SSH-2.0-OpenSSH_9.2\"")},

      // Cut off or broken inside the body: what arrived is printed and reported.
      {"ClosedMidBodyContentLength", once(lengthHead(kRefusal.size()) + kRefusal.substr(0, 21)), 1,
       printed(R"({"code":401,"message")", kCutShort)},
      {"ContentLengthLargerThanTheBody", once(lengthHead(100) + kRefusal), 1,
       printed(kRefusal, kRefusalLine)},
      {"ContentLengthOfAnExabyte", once(lengthHead(999'999'999'999'999'999) + kRefusal), 1,
       printed(kRefusal, kRefusalLine)},
      {"ClosedMidChunk", once(chunkedHead() + "1f\r\n" + kRefusal.substr(0, 15)), 1,
       printed(R"({"code":401,"me)", kCutShort)},
      {"InvalidChunkSize",
       once(chunkedHead() + "10\r\n" + kRefusal.substr(0, 16) + "\r\nzz\r\n" + kRefusal.substr(16) +
            "\r\n0\r\n\r\n"),
       1, printed(R"({"code":401,"mes)", kCutShort)},
      {"ChunkSizeBeyond64Bits", once(chunkedHead() + "10000000000000000\r\n" + kRefusal), 1,
       printed("", kCutShort)},
      {"ChunkOfAnExabyteDeclared", once(chunkedHead() + "fffffffffffffff\r\n" + kRefusal), 1,
       printed(kRefusal, kRefusalLine)},

      // gzip bodies.
      {"GzipWhole", once(lengthHead(whole.size(), gzipHeaders) + whole), 1,
       printed(kRefusal, kRefusalLine)},
      {"GzipCorruptBlock", once(lengthHead(corruptBlock.size(), gzipHeaders) + corruptBlock), 1,
       printed(R"({"code":401,"mes)", kCutShort)},
      {"GzipNotGzip", once(lengthHead(badMagic.size(), gzipHeaders) + badMagic), 1,
       printed("", kCutShort)},
      // The data arrived whole; only the check at its end fails.
      {"GzipWrongChecksum",
       once(lengthHead(whole.size(), gzipHeaders) + std::string(kGzipHeader) +
            storedBlock(kRefusal, true) + gzipTrailer(kRefusal, 1)),
       1, printed(kRefusal, kRefusalLine)},
      {"GzipCutOffInsideTheData", once(lengthHead(cutGzip.size(), gzipHeaders) + cutGzip), 1,
       printed(kRefusal.substr(0, 20), kCutShort)},
      {"GzipCutOffByTheClose", once(lengthHead(whole.size(), gzipHeaders) + cutGzip), 1,
       printed(kRefusal.substr(0, 20), kCutShort)},
      {"GzipWithoutTrailer",
       once(lengthHead(whole.size() - 8, gzipHeaders) + whole.substr(0, whole.size() - 8)), 1,
       printed(kRefusal, kRefusalLine)},
      {"GzipExpandingTo256MiB",
       [gzipHeaders] {
         std::string bomb = gzipOfSpacesThen(k256MiB - kRefusal.size(), kRefusal);
         return std::vector<Step>{scripted::reply(lengthHead(bomb.size(), gzipHeaders) + bomb)};
       },
       1, printed(kRefusal, kRefusalLine, 200, k256MiB - kRefusal.size())},

      // Redirects.
      {"RedirectLoopToItself", [] { return repeated(redirect(307, "/v1/auth/login/device"), 11); },
       10, requestFailed("stopped after 10 redirects", "/v1/auth/login/device")},
      {"RedirectLoopAbsoluteUrl", [] { return repeated(redirect(302, kLoginUrl), 11); }, 10,
       requestFailed("stopped after 10 redirects")},
      {"LocationUnclosedIpv6Literal", once(redirect(302, "http://[bad")), 1,
       requestFailed(R"(invalid redirect Location "http://[bad": invalid IPv6 address "[bad")")},
      {"LocationPortOutOfRange", once(redirect(307, "http://127.0.0.1:99999/x")), 1,
       requestFailed(
           R"(invalid redirect Location "http://127.0.0.1:99999/x": invalid port ":99999")")},
      {"LocationWithAControlByte", once(redirect(307, "/a\x01z")), 1,
       requestFailed(R"(invalid redirect Location "/a\x01z": invalid control character in URL)")},
      // Text before the first colon that cannot be a scheme makes the Location malformed.
      {"LocationWithABlankInTheScheme", once(redirect(302, "ht tp://x")), 1,
       requestFailed(R"(invalid redirect Location "ht tp://x": invalid protocol scheme "ht tp")")},
      {"LocationHttps", once(redirect(302, "https://127.0.0.1:8443/login")), 1,
       requestFailed(R"(unsupported protocol scheme "https")", "https://127.0.0.1:8443/login")},
      {"LocationFtp", once(redirect(307, "ftp://127.0.0.1/pub")), 1,
       requestFailed(R"(unsupported protocol scheme "ftp")", "ftp://127.0.0.1/pub")},

      // Oversized heads.
      {"HeaderLineOf100KiB", once(httpReply(200, "OK", kRefusal, hugeHeader)), 1,
       printed(kRefusal, kRefusalLine)},
      {"HeadLongerThan1MiB",
       once("HTTP/1.1 200 OK\r\nX-Endless: " + std::string((1 << 20) + 1024, 'e')), 1,
       requestFailed("malformed HTTP reply: reply head longer than 1048576 bytes")},
  };
}

// ---------------------------------------------------------------------------------------------
// Running the client with its standard output in a file.

e2e::RunResult runWithStdoutTo(const std::string& path) {
  e2e::Process client("/bin/sh", e2e::clientEnvironment(),
                      {"-c", "exec \"$0\" >\"$1\"", e2e::kClientPath, path});
  return client.finish(kLimitPlusOne);
}

// Checks that the file holds exactly `start`, then `blanks` blanks, then `end`.
void expectFileHolds(const std::string& path, const std::string& start, std::size_t blanks,
                     const std::string& end) {
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  if (blanks == 0) {
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, start + end);
    return;
  }
  file.seekg(0, std::ios::end);
  std::size_t size = static_cast<std::size_t>(file.tellg());
  file.seekg(0);
  ASSERT_EQ(size, start.size() + blanks + end.size());
  std::string piece(start.size(), '\0');
  file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  EXPECT_EQ(piece, start);
  piece.assign(1 << 20, '\0');
  for (std::size_t left = blanks; left > 0;) {
    std::size_t n = std::min(left, piece.size());
    file.read(piece.data(), static_cast<std::streamsize>(n));
    std::size_t other = piece.find_first_not_of(' ');
    ASSERT_TRUE(other >= n) << "byte " << blanks - left + other << " of the body is not a blank";
    left -= n;
  }
  piece.assign(end.size(), '\0');
  file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  EXPECT_EQ(piece, end);
}

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, EndsWithTheOutcomeOfItsRow) {
  const HostileCase& c = GetParam();
  scripted::Server server(c.script(), e2e::kClientPort);
  TempFile output;
  e2e::RunResult run = runWithStdoutTo(output.path());
  e2e::expectCleanEnd(run);

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), c.requests);
  std::string start = e2e::expectedHead(parseRequest(requests[0]).body);
  const Outcome& o = c.outcome;
  if (!o.cause.empty()) {
    expectFileHolds(output.path(), start + e2e::requestFailed(o.url, o.cause), 0, "");
  } else {
    start += "HTTP Status: " + std::to_string(o.status) + "\n原始响应:   ";
    expectFileHolds(output.path(), start, o.blanks, o.body + "\n\n" + o.report);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
