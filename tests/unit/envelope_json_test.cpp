// The envelope's JSON form: reading (through the JSON reader) and writing together.
#include <gtest/gtest.h>

#include <string>

#include "scripts/envelope_cipher.h"

namespace {

struct ReadCase {
  const char* what;
  std::string json;
  std::string data;
  std::string time;
};

TEST(ReadEnvelope, AcceptsObjectsWithTextOrNullMembersAndNull) {
  const ReadCase cases[] = {
      {"both members", R"({"data":"QUJD","time":"17979cfe3d85cd15"})", "QUJD", "17979cfe3d85cd15"},
      {"members reversed", R"({"time":"t","data":"d"})", "d", "t"},
      {"white space around and inside", " \r\n\t{ \"data\" : \"d\" ,\n\"time\":\"t\" }\n", "d",
       "t"},
      {"escapes resolved", R"({"data":"a\/b\u002b","time":"\u0031"})", "a/b+", "1"},
      {"only data", R"({"data":"d"})", "d", ""},
      {"only time", R"({"time":"t"})", "", "t"},
      {"empty object", "{}", "", ""},
      {"null document", "null", "", ""},
      {"null members", R"({"data":null,"time":null})", "", ""},
      {"other members of any type", R"({"code":200,"x":[1,{"y":null}],"data":"d","z":true})", "d",
       ""},
      {"token object", R"({"token":"abc"})", "", ""},
      {"keys in other letter case", R"({"DATA":"d","Time":"t"})", "d", "t"},
      {"a later key wins", R"({"data":"first","data":"second"})", "second", ""},
      {"a later null keeps the earlier text", R"({"time":"t","time":null})", "", "t"},
  };
  for (const auto& c : cases) {
    Result<Envelope> read = readEnvelope(c.json);
    ASSERT_FALSE(read.error) << c.what << ": " << read.error.message();
    EXPECT_EQ(read.value.Data, c.data) << c.what;
    EXPECT_EQ(read.value.Time, c.time) << c.what;
  }
}

TEST(ReadEnvelope, RefusesOtherDocumentsAndMemberTypes) {
  const char* cases[] = {
      "",
      "   ",
      R"("QUJD")",
      "12",
      "true",
      "[]",
      R"([{"data":"d"}])",
      R"({"data":1})",
      R"({"data":true,"time":"t"})",
      R"({"time":{}})",
      R"({"time":["t"]})",
      R"({"data":"d"} {})",
      R"({"data":"d",})",
      "\xef\xbb\xbf{}",
      "{",
  };
  for (const char* json : cases) {
    Result<Envelope> read = readEnvelope(json);
    EXPECT_TRUE(read.error) << json;
    EXPECT_FALSE(read.error.message().empty()) << json;
  }
  EXPECT_EQ(readEnvelope("").error.message(), "unexpected end of JSON input");
}

TEST(ReadEnvelope, ReadsWhatWriteEnvelopeWrote) {
  const Envelope cases[] = {
      {"", ""},
      {"QUJD+/==", "17979cfe3d85cd15"},
      {"a\"b\\c<>&\n\x01 Zoë \xe2\x80\xa8", "-1"},
  };
  for (const Envelope& envelope : cases) {
    Result<Envelope> read = readEnvelope(writeEnvelope(envelope));
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.value.Data, envelope.Data);
    EXPECT_EQ(read.value.Time, envelope.Time);
  }
}

TEST(ReadEnvelope, SealWriteReadOpen) {
  const std::string secret = "test-secret-20-chars";
  const std::string plain = R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})";
  Result<Sealed> sealed = aesEncrypt(plain, secret);
  ASSERT_FALSE(sealed.error);
  Result<Envelope> read = readEnvelope(writeEnvelope({sealed.value.data, sealed.value.nonce}));
  ASSERT_FALSE(read.error) << read.error.message();
  Result<std::string> opened = aesDecrypt(read.value.Data, secret, read.value.Time);
  ASSERT_FALSE(opened.error) << opened.error.message();
  EXPECT_EQ(opened.value, plain);
}

}  // namespace
