// The client's reply half through the real binary: each transfer form of a reply reaching the
// printed raw reply, and each reply body reaching its report lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "net/gzip.h"
#include "scripts/envelope_cipher.h"
#include "tests/support/client_transcript.h"
#include "tests/support/run_client.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/scripted_server.h"
#include "text/json_reader.h"

namespace {

using scripted::httpReply;
using scripted::parseRequest;
using namespace std::string_literals;

constexpr std::string_view kNonce = "18d2e5a0b1c2d3e4";

// Runs the client against one scripted raw reply and returns its output after the part that
// it prints before the exchange (which is checked against the request it sent).
std::string runAgainst(std::string rawReply) {
  scripted::Server server({scripted::reply(std::move(rawReply))}, e2e::kClientPort);
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::vector<std::string> requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return run.out;
  std::string head = e2e::expectedHead(parseRequest(requests[0]).body);
  EXPECT_TRUE(run.out.starts_with(head)) << run.out;
  return run.out.starts_with(head) ? run.out.substr(head.size()) : run.out;
}

// `data` in chunked transfer coding, cut into pieces of `piece` bytes, with no trailer.
std::string chunked(std::string_view data, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < data.size(); at += piece) {
    std::string_view part = data.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The envelope text of `plaintext` sealed under `secret` and the fixed test nonce.
std::string sealed(std::string_view plaintext, std::string_view secret = e2e::kTestSecret) {
  Result<Sealed> result = aesEncryptWithNonce(plaintext, secret, kNonce);
  EXPECT_TRUE(result.ok());
  return writeEnvelope(Envelope{result.value.data, result.value.nonce});
}

// ---------------------------------------------------------------------------------------------
// Transfer forms: how the bytes of a reply come, and the body that the client must make of it.

constexpr std::string_view kRefusal = R"({"code":401,"message":"denied"})";
constexpr std::string_view kRefusalLine = "[FAIL] 登录失败: code=401 message=denied\n";

struct TransferCase {
  std::string name;
  std::string raw;   // the reply as sent
  int status;        // printed status
  std::string body;  // printed raw reply
  std::string tail;  // the report after it
};

std::vector<TransferCase> transferCases() {
  const std::string refusal(kRefusal);
  const std::string refusalLine(kRefusalLine);
  const std::string gzipped = gzip::compress(refusal, Z_BEST_COMPRESSION).value;
  const std::string nulAndPercent = "{\"code\":401,\"message\":\"100% %s %d\"}\0after"s;
  return {
      {"ContentLength", httpReply(401, "Unauthorized", refusal), 401, refusal, refusalLine},
      {"GzipContentLength", httpReply(200, "OK", gzipped, "Content-Encoding: gzip\r\n"), 200,
       refusal, refusalLine},
      {"GzipChunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(gzipped, 7),
       200, refusal, refusalLine},
      {"ChunkedWithExtensionsAndTrailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "7;name=value\r\n{\"code\"\r\n"
       "18\r\n:401,\"message\":\"denied\"}\r\n"
       "0\r\nX-Checksum: none\r\nX-Other: 1\r\n\r\n",
       200, refusal, refusalLine},
      {"ChunkedInSingleBytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(refusal, 1), 200, refusal,
       refusalLine},
      {"HeaderNamesInOtherCase",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nTRANSFER-ENCODING: chunked\r\n"
       "CONTENT-ENCODING: gzip\r\n\r\n" +
           chunked(gzipped, 5),
       200, refusal, refusalLine},
      {"DelimitedByClose", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + refusal,
       200, refusal, refusalLine},
      {"InterimRepliesSkipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n" +
           httpReply(200, "OK", refusal),
       200, refusal, refusalLine},
      {"Status500", httpReply(500, "Internal Server Error", R"({"code":500,"message":"boom"})"),
       500, R"({"code":500,"message":"boom"})", "[FAIL] 登录失败: code=500 message=boom\n"},
      {"EmptyBody", httpReply(200, "OK", ""), 200, "",
       "[ERROR] parse response: unexpected end of JSON input\n"},
      {"EmptyChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200,
       "", "[ERROR] parse response: unexpected end of JSON input\n"},
      {"NulAndPercentPrintedUnchanged", httpReply(200, "OK", nulAndPercent), 200, nulAndPercent,
       "[ERROR] parse response: invalid character '\\x00' after top-level value\n"},
      {"NulInsideAString", httpReply(200, "OK", "{\"code\":401,\"message\":\"a\0b\"}"s), 200,
       "{\"code\":401,\"message\":\"a\0b\"}"s,
       "[ERROR] parse response: invalid character '\\x00' in string literal\n"},
      {"BodyCutShortKeepsWhatArrived", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + refusal,
       200, refusal, refusalLine},
      {"ChunkedCutShortKeepsWhatArrived",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f\r\n" + refusal + "\r\n", 200,
       refusal, refusalLine},
  };
}

void PrintTo(const TransferCase& c, std::ostream* out) {
  *out << c.name;
}

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, PrintsTheDecodedBodyAndReportsIt) {
  const TransferCase& c = GetParam();
  EXPECT_EQ(runAgainst(c.raw), e2e::expectedReply(c.status, c.body) + c.tail);
}

INSTANTIATE_TEST_SUITE_P(Forms, TransferTest, ::testing::ValuesIn(transferCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Reply bodies: each line of the report, from refusals through unsealed and sealed data to
// reading errors. Every body comes with HTTP status 200.

struct ReportCase {
  std::string name;
  std::string body;
  std::string tail;  // what the client prints after the raw reply line
};

const std::string kUnsealed = "响应 data 非加密格式，直接解析: ";
const std::string kDecrypted = "解密后响应: ";

std::string fail(std::string_view code, std::string_view message) {
  return "[FAIL] 登录失败: code=" + std::string(code) + " message=" + std::string(message) + "\n";
}
std::string parseError(std::string_view error) {
  return "[ERROR] parse response: " + std::string(error) + "\n";
}
std::string decryptError(std::string_view error) {
  return "[ERROR] decrypt response: " + std::string(error) + "\n";
}

std::vector<ReportCase> refusalCases() {
  return {
      {"Code401MessageDenied", R"({"code":401,"message":"denied"})", fail("401", "denied")},
      {"NoCodeIsZero", R"({"message":"no code"})", fail("0", "no code")},
      {"OnlyNull", "null", fail("0", "")},
      {"NullWithBlanks", " \t\r\nnull\r\n", fail("0", "")},
      {"EmptyObject", "{}", fail("0", "")},
      {"MinusZeroIsZero", R"({"code":-0,"message":"minus zero"})", fail("0", "minus zero")},
      {"SmallestCode", R"({"code":-9223372036854775808})", fail("-9223372036854775808", "")},
      {"LargestCode", R"({"code":9223372036854775807})", fail("9223372036854775807", "")},
      {"RefusalIgnoresData", R"({"code":500,"message":"x","data":{"token":"t","time":1}})",
       fail("500", "x")},
      {"MessageEscapesResolved",
       R"({"code":403,"message":"line\nbreak \"q\" \u4e2d \ud83d\ude00 \ud800 \/"})",
       fail("403", "line\nbreak \"q\" 中 😀 \xEF\xBF\xBD /")},
      {"PercentInMessage", R"({"code":401,"message":"100% %s %d %%"})",
       fail("401", "100% %s %d %%")},
      {"MessageWithNul", R"({"code":401,"message":"a\u0000b"})", fail("401", "a\0b"s)},
      {"NullMessage", R"({"code":401,"message":null})", fail("401", "")},
  };
}

std::vector<ReportCase> unsealedCases() {
  return {
      {"NoDataMember", R"({"code":200,"message":"ok"})", kUnsealed + "\n"},
      {"DataString", R"({"code":200,"data":"abc"})", kUnsealed + "\"abc\"\n"},
      {"DataStringWithEscapes", R"({"code":200,"data":"a\"b\u0041"})",
       kUnsealed + R"("a\"b\u0041")" + "\n"},
      {"DataNumber", R"({"code":200,"data":12.5e3})", kUnsealed + "12.5e3\n"},
      {"DataBoolean", R"({"code":200,"data":true})", kUnsealed + "true\n"},
      {"DataArray", R"({"code":200,"data":[1, {"token":"t"}]})",
       kUnsealed + R"([1, {"token":"t"}])" + "\n"},
      {"TokenWithNumericTime", R"({"code":200,"data":{"token":"tok-1","time":5}})",
       kUnsealed + R"({"token":"tok-1","time":5})" + "\n[OK] Token: tok-1\n"},
      {"TokenWithArrayDataVerbatim",
       "{\"code\":200,\"data\": { \"token\" : \"tok-2\" ,\n"
       "\"data\" : [] } }",
       kUnsealed + "{ \"token\" : \"tok-2\" ,\n\"data\" : [] }\n[OK] Token: tok-2\n"},
      {"EmptyTokenPrintsNothingMore", R"({"code":200,"data":{"token":"","time":5}})",
       kUnsealed + R"({"token":"","time":5})" + "\n"},
      {"NumericTokenPrintsNothingMore", R"({"code":200,"data":{"token":7,"time":5}})",
       kUnsealed + R"({"token":7,"time":5})" + "\n"},
      {"TokenKeyInOtherCase", R"({"code":200,"data":{"Token":"tok-3","TIME":5}})",
       kUnsealed + R"({"Token":"tok-3","TIME":5})" + "\n[OK] Token: tok-3\n"},
      {"TokenWithNul", R"({"code":200,"data":{"token":"a\u0000b","time":1}})",
       kUnsealed + R"({"token":"a\u0000b","time":1})" + "\n[OK] Token: a\0b\n"s},
  };
}

std::vector<ReportCase> sealedCases() {
  const std::string token = R"({"token":"abc"})";
  const std::string opensToAbc = kDecrypted + token + "\n\n[OK] Token: abc\n";
  std::string upperKeys = sealed(token);
  upperKeys.replace(upperKeys.find("\"data\""), 6, "\"DATA\"");
  upperKeys.replace(upperKeys.find("\"time\""), 6, "\"Time\"");
  std::string broken = sealed(token);
  broken.insert(broken.find("\",\"time\"") - 10, "\\r\\n");
  const std::string envelope = sealed(token);
  const std::string extraMember = envelope.substr(0, envelope.size() - 1) + R"(,"sig":[1,2]})";
  return {
      {"RightSecret", R"({"code":200,"message":"ok","data":)" + sealed(token) + "}", opensToAbc},
      {"EnvelopeKeysInOtherCase", R"({"code":200,"data":)" + upperKeys + "}", opensToAbc},
      {"EnvelopeWithOtherMembers", R"({"code":200,"data":)" + extraMember + "}", opensToAbc},
      {"BrokenIntoLines", R"({"code":200,"data":)" + broken + "}", opensToAbc},
      {"WrongSecret", R"({"code":200,"data":)" + sealed(token, "not-the-test-secret1") + "}",
       decryptError("UnPadding error")},
      {"EmptyData", R"({"code":200,"data":{"data":"","time":"18d2e5a0b1c2d3e4"}})",
       decryptError("UnPadding error")},
      {"DataNull", R"({"code":200,"data":null})", decryptError("UnPadding error")},
      {"ObjectWithOnlyAToken", R"({"code":200,"data":{"token":"abc"}})",
       decryptError("UnPadding error")},
      {"EmptyObject", R"({"code":200,"data":{}})", decryptError("UnPadding error")},
      {"NullMembers", R"({"code":200,"data":{"data":null,"time":null,"token":"abc"}})",
       decryptError("UnPadding error")},
      {"ThreeByteCiphertext", R"({"code":200,"data":{"data":"AAAA","time":"1"}})",
       decryptError("ciphertext is not a multiple of the block size")},
      {"EighteenByteCiphertext",
       R"({"code":200,"data":{"data":"AAAAAAAAAAAAAAAAAAAAAAAA","time":"1"}})",
       decryptError("ciphertext is not a multiple of the block size")},
      {"NotBase64", R"({"code":200,"data":{"data":"abc-","time":"1"}})",
       decryptError("illegal base64 data at input byte 3")},
      {"PlaintextNull", R"({"code":200,"data":)" + sealed("null") + "}",
       kDecrypted + "null\n\n[OK] Token: \n"},
      {"EmptyToken", R"({"code":200,"data":)" + sealed(R"({"token":""})") + "}",
       kDecrypted + R"({"token":""})" + "\n\n[OK] Token: \n"},
      {"TokenKeyInCapitals", R"({"code":200,"data":)" + sealed(R"({"TOKEN":"up","x":[1]})") + "}",
       kDecrypted + R"({"TOKEN":"up","x":[1]})" + "\n\n[OK] Token: up\n"},
      {"PlaintextWithTrailingText", R"({"code":200,"data":)" + sealed(R"({"token":"x"} t)") + "}",
       kDecrypted + R"({"token":"x"} t)" +
           "\n\n[ERROR] parse decrypted: invalid character 't' after top-level value\n"},
      {"NumericToken", R"({"code":200,"data":)" + sealed(R"({"token":5})") + "}",
       kDecrypted + R"({"token":5})" +
           "\n\n[ERROR] parse decrypted: cannot read JSON number into field \"token\" of type "
           "text\n"},
      {"PlaintextArray", R"({"code":200,"data":)" + sealed("[]") + "}",
       kDecrypted + "[]\n\n[ERROR] parse decrypted: cannot read JSON array into an object "
                    "record\n"},
      {"EmptyPlaintext", R"({"code":200,"data":)" + sealed("") + "}",
       kDecrypted + "\n\n[ERROR] parse decrypted: unexpected end of JSON input\n"},
  };
}

std::vector<ReportCase> parseErrorCases() {
  const std::string intoCode = "cannot read JSON number into field \"code\" of type integer";
  return {
      {"HtmlPage", "<html><body>502 Bad Gateway</body></html>",
       parseError("invalid character '<' looking for beginning of value")},
      {"EmptyBody", "", parseError("unexpected end of JSON input")},
      {"OnlyBlanks", " \r\n\t", parseError("unexpected end of JSON input")},
      {"TwoObjects", R"({"code":200}{"code":401})",
       parseError("invalid character '{' after top-level value")},
      {"ByteOrderMark", "\xEF\xBB\xBF{\"code\":401}",
       parseError("invalid character '\\xef' looking for beginning of value")},
      {"CodeAsString", R"({"code":"200"})",
       parseError("cannot read JSON string into field \"code\" of type integer")},
      {"CodeWithFraction", R"({"code":200.5})", parseError(intoCode)},
      {"CodeWithZeroFraction", R"({"code":200.0})", parseError(intoCode)},
      {"CodeWithExponent", R"({"code":2e2})", parseError(intoCode)},
      {"CodeAsBoolean", R"({"code":true})",
       parseError("cannot read JSON boolean into field \"code\" of type integer")},
      {"CodeAboveRange", R"({"code":9223372036854775808})", parseError(intoCode)},
      {"CodeBelowRange", R"({"code":-9223372036854775809})", parseError(intoCode)},
      {"MessageAsNumber", R"({"code":401,"message":5})",
       parseError("cannot read JSON number into field \"message\" of type text")},
      {"DocumentArray", R"([{"code":200}])",
       parseError("cannot read JSON array into an object record")},
      {"DocumentString", R"("ok")", parseError("cannot read JSON string into an object record")},
      {"CutShort", R"({"code":200,"data":{"token":"x")",
       parseError("unexpected end of JSON input")},
      {"SyntaxErrorInsideData", R"({"code":200,"data":{"token":"x",}})",
       parseError("invalid character '}' looking for beginning of object key string")},
      {"SyntaxErrorInsideSkippedMember", R"({"code":401,"other":[1,]})",
       parseError("invalid character ']' looking for beginning of value")},
  };
}

std::vector<ReportCase> keyCases() {
  const std::string token = R"({"token":"abc"})";
  return {
      {"KeysInCapitals", R"({"CODE":401,"MESSAGE":"upper"})", fail("401", "upper")},
      {"KeysCapitalised", R"({"Code":401,"Message":"capitalised"})", fail("401", "capitalised")},
      {"DataKeyInCapitals", R"({"Code":200,"DATA":)" + sealed(token) + "}",
       kDecrypted + token + "\n\n[OK] Token: abc\n"},
      {"LaterCodeWins", R"({"code":401,"code":200,"data":{"token":"t","time":1}})",
       kUnsealed + R"({"token":"t","time":1})" + "\n[OK] Token: t\n"},
      {"LaterCodeInOtherCaseWins", R"({"code":200,"CODE":403,"message":"later"})",
       fail("403", "later")},
      {"LaterNullKeepsMessage", R"({"code":401,"message":"first","message":null})",
       fail("401", "first")},
      {"LaterMessageWins", R"({"code":401,"message":"first","Message":"second"})",
       fail("401", "second")},
      {"LaterNullData", R"({"code":200,"data":{"token":"t","time":1},"data":null})",
       decryptError("UnPadding error")},
      {"LaterDataInOtherCase", R"({"code":200,"Data":)" + sealed(token) + R"(,"DATA":"str"})",
       kUnsealed + "\"str\"\n"},
  };
}

void PrintTo(const ReportCase& c, std::ostream* out) {
  *out << c.name;
}

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, PrintsTheLinesOfItsPath) {
  const ReportCase& c = GetParam();
  EXPECT_EQ(runAgainst(httpReply(200, "OK", c.body)), e2e::expectedReply(200, c.body) + c.tail);
}

auto caseName = [](const auto& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Refusals, ReportTest, ::testing::ValuesIn(refusalCases()), caseName);
INSTANTIATE_TEST_SUITE_P(UnsealedData, ReportTest, ::testing::ValuesIn(unsealedCases()), caseName);
INSTANTIATE_TEST_SUITE_P(SealedData, ReportTest, ::testing::ValuesIn(sealedCases()), caseName);
INSTANTIATE_TEST_SUITE_P(ParseErrors, ReportTest, ::testing::ValuesIn(parseErrorCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Keys, ReportTest, ::testing::ValuesIn(keyCases()), caseName);

// A sealed reply opened with the wrong nonce text: only the first block comes out garbled,
// the padding passes, so the garbled text is printed and its reading fails.
TEST(ReportTest, AWrongNonceGarblesTheFirstBlockWhichIsPrintedThenRefused) {
  const std::string plaintext = R"({"token":"a-token-long-enough-for-two-blocks"})";
  std::string envelope = sealed(plaintext);
  envelope.replace(envelope.find(kNonce), kNonce.size(), "18d2e5a0b1c2d3e5");
  Result<Envelope> read = readEnvelope(envelope);
  ASSERT_TRUE(read.ok());
  Result<std::string> garbled = aesDecrypt(read.value.Data, e2e::kTestSecret, read.value.Time);
  ASSERT_TRUE(garbled.ok());
  ASSERT_EQ(garbled.value.size(), plaintext.size());
  ASSERT_NE(garbled.value.substr(0, 16), plaintext.substr(0, 16));
  ASSERT_EQ(garbled.value.substr(16), plaintext.substr(16));
  std::string token;
  Error readError = json::readRecord(garbled.value, {{"token", &token}});
  ASSERT_TRUE(readError);

  std::string body = R"({"code":200,"data":)" + envelope + "}";
  EXPECT_EQ(runAgainst(httpReply(200, "OK", body)),
            e2e::expectedReply(200, body) + kDecrypted + garbled.value +
                "\n\n[ERROR] parse decrypted: " + readError.message() + "\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Memory running out: under an address-space limit the run still ends normally with a line of
// its own (the partial body reported, the out-of-memory line, or the token), never a crash.
// Which of them a limit gives depends on the build; the limits span all three.

class MemoryLimitTest : public ::testing::TestWithParam<int> {};

TEST_P(MemoryLimitTest, TheRunEndsWithALineOfItsOwn) {
#ifdef DLT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
  const std::string token(16 << 20, 't');
  const std::string body =
      R"({"code":200,"message":"ok","data":)" + sealed(R"({"token":")" + token + "\"}") + "}";
  scripted::Server server({scripted::reply(httpReply(200, "OK", body))}, e2e::kClientPort);
  const std::string limitKiB = std::to_string(GetParam() * 1024);
  e2e::Process client("/bin/sh", e2e::clientEnvironment(),
                      {"-c", "ulimit -v " + limitKiB + " && exec " + e2e::kClientPath});
  e2e::RunResult run = client.finish(std::chrono::seconds(30));
  e2e::expectCleanEnd(run);
  std::size_t lastLine = run.out.rfind('\n', run.out.size() - 2) + 1;
  std::string last = run.out.substr(lastLine);
  EXPECT_TRUE(last == "[ERROR] out of memory\n" ||
              last == "[ERROR] parse response: unexpected end of JSON input\n" ||
              last == "[OK] Token: " + token + "\n")
      << last.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(MiB, MemoryLimitTest, ::testing::Values(32, 48, 56, 64, 72, 96));
