// The access log's lines: every field in place, bytes from the request escaped so that no
// request can break a line, forge one or reach a terminal, and JSON lines that read back.
#include <gtest/gtest.h>

#include <chrono>

#include "text/json_reader.h"
#include "tools/device_login_server/access_log.h"

namespace {

using server::AccessRecord;

// 2026-12-15T21:30:00.123Z
std::chrono::system_clock::time_point sampleTime() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'370'200'123));
}

AccessRecord sampleRecord() {
  AccessRecord record;
  record.start = sampleTime();
  record.client = "127.0.0.1:43210";
  record.method = "POST";
  record.target = "/v1/auth/login/device";
  record.version = "HTTP/1.1";
  record.status = 200;
  record.code = 200;
  record.reason = "token issued, sealed";
  record.latencyMs = 0.4125;
  record.bytesIn = 125;
  record.bytesOut = 136;
  return record;
}

TEST(AccessLogTimeTest, IsRfc3339InUtcWithMilliseconds) {
  EXPECT_EQ(server::rfc3339Millis(sampleTime()), "2026-12-15T21:30:00.123Z");
  EXPECT_EQ(server::rfc3339Millis(std::chrono::system_clock::time_point()),
            "1970-01-01T00:00:00.000Z");
}

struct TextCase {
  const char* name;
  void (*change)(AccessRecord&);
  std::string line;
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.name;
}

class AccessLogTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AccessLogTextTest, WritesTheFields) {
  AccessRecord record = sampleRecord();
  GetParam().change(record);
  EXPECT_EQ(server::formatText(record), GetParam().line);
}

const std::string kTime = "2026-12-15T21:30:00.123Z 127.0.0.1:43210 ";

INSTANTIATE_TEST_SUITE_P(
    Lines, AccessLogTextTest,
    ::testing::Values(
        TextCase{"AToken", [](AccessRecord&) {},
                 kTime + "POST /v1/auth/login/device HTTP/1.1 200 200 0.412ms in=125 out=136 "
                         "token issued, sealed"},
        TextCase{"ALineFeedAndEscInTheTarget",
                 [](AccessRecord& r) { r.target = "/a\nGET /b 200\x1b]52;c;eA==\x07"; },
                 kTime + R"(POST /a\x0aGET\x20/b\x20200\x1b]52;c;eA==\x07 HTTP/1.1 200 200 )"
                         "0.412ms in=125 out=136 token issued, sealed"},
        TextCase{"BytesOutsideAsciiAndTheBackslash",
                 [](AccessRecord& r) { r.target = "/\xc3\xa9\\x41\x7f"; },
                 kTime + R"(POST /\xc3\xa9\x5cx41\x7f HTTP/1.1 200 200 )"
                         "0.412ms in=125 out=136 token issued, sealed"},
        TextCase{"ControlBytesInTheReason",
                 [](AccessRecord& r) { r.reason = "refused: a\r\nb\\c"; },
                 kTime + R"(POST /v1/auth/login/device HTTP/1.1 200 200 0.412ms in=125 out=136 )"
                         R"(refused: a\x0d\x0ab\x5cc)"},
        TextCase{"NoAnswerFromALibraryRefusal",
                 [](AccessRecord& r) {
                   r.method.clear();
                   r.version.clear();
                   r.status = 0;
                   r.code = 0;
                   r.bytesIn = 0;
                   r.bytesOut = 0;
                   r.reason = "refused by the HTTP library";
                 },
                 kTime + "- /v1/auth/login/device - - - 0.412ms in=0 out=0 "
                         "refused by the HTTP library"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessLogJsonTest, ReadsBackField) {
  AccessRecord record = sampleRecord();
  record.target = "/a\n\x1b";
  std::string line = server::formatJson(record);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  std::string time, client, method, path, version, reason;
  std::int64_t status = 0, code = 0, bytesIn = 0, bytesOut = 0;
  std::string_view latency;
  ASSERT_FALSE(json::readRecord(line, {{"time", &time},
                                       {"client", &client},
                                       {"method", &method},
                                       {"path", &path},
                                       {"version", &version},
                                       {"status", &status},
                                       {"code", &code},
                                       {"reason", &reason},
                                       {"latency_ms", &latency},
                                       {"bytes_in", &bytesIn},
                                       {"bytes_out", &bytesOut}}))
      << line;
  EXPECT_EQ(time, "2026-12-15T21:30:00.123Z");
  EXPECT_EQ(client, "127.0.0.1:43210");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(path, "/a\n\x1b");
  EXPECT_EQ(version, "HTTP/1.1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(reason, "token issued, sealed");
  EXPECT_EQ(latency, "0.412");
  EXPECT_EQ(bytesIn, 125);
  EXPECT_EQ(bytesOut, 136);
}

TEST(AccessLogJsonTest, AMissingStatusAndCodeAreNull) {
  AccessRecord record = sampleRecord();
  record.status = 0;
  record.code = 0;
  std::string line = server::formatJson(record);
  EXPECT_NE(line.find(R"("status":null,"code":null,)"), std::string::npos) << line;
}

}  // namespace
