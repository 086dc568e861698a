// The stand-in server's login checks: the three headers, the nonce text's form, the
// freshness window and the login payload, each with its exact refusal message.
#include <gtest/gtest.h>

#include <limits>

#include "tools/device_login_server/login_checks.h"

namespace {

using server::HeaderFields;

struct HeaderCase {
  const char* name;
  HeaderFields headers;
  std::string message;  // "" = accepted
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
  *out << c.name;
}

class LoginHeadersTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LoginHeadersTest, AcceptsOrNamesTheHeader) {
  const HeaderCase& c = GetParam();
  Error error = server::checkLoginHeaders(c.headers, "test-script");
  EXPECT_EQ(error.message(), c.message);
  EXPECT_EQ(static_cast<bool>(error), !c.message.empty());
}

const std::string kContentType = "header Content-Type must be \"application/json\"";
const std::string kLoginType = "header Login-Type must be \"device\"";
const std::string kAppId = "header X-App-Id must be \"test-script\"";

INSTANTIATE_TEST_SUITE_P(
    Headers, LoginHeadersTest,
    ::testing::Values(
        HeaderCase{"AllThree",
                   {{"Content-Type", "application/json"},
                    {"Login-Type", "device"},
                    {"X-App-Id", "test-script"}},
                   ""},
        HeaderCase{"NamesInAnyCaseAndOrder",
                   {{"x-app-id", "test-script"},
                    {"LOGIN-TYPE", "device"},
                    {"content-type", "application/json"}},
                   ""},
        HeaderCase{"ContentTypeWithCharset",
                   {{"Content-Type", "Application/JSON; charset=utf-8"},
                    {"Login-Type", "device"},
                    {"X-App-Id", "test-script"}},
                   ""},
        HeaderCase{
            "NoContentType", {{"Login-Type", "device"}, {"X-App-Id", "test-script"}}, kContentType},
        HeaderCase{
            "OtherContentType",
            {{"Content-Type", "text/plain"}, {"Login-Type", "device"}, {"X-App-Id", "test-script"}},
            kContentType},
        HeaderCase{"JsonPrefixIsNotJson",
                   {{"Content-Type", "application/jsonx"},
                    {"Login-Type", "device"},
                    {"X-App-Id", "test-script"}},
                   kContentType},
        HeaderCase{"NoLoginType",
                   {{"Content-Type", "application/json"}, {"X-App-Id", "test-script"}},
                   kLoginType},
        HeaderCase{"OtherLoginType",
                   {{"Content-Type", "application/json"},
                    {"Login-Type", "user"},
                    {"X-App-Id", "test-script"}},
                   kLoginType},
        HeaderCase{"LoginTypeInCapitals",
                   {{"Content-Type", "application/json"},
                    {"Login-Type", "DEVICE"},
                    {"X-App-Id", "test-script"}},
                   kLoginType},
        HeaderCase{"LoginTypeTwice",
                   {{"Content-Type", "application/json"},
                    {"Login-Type", "device"},
                    {"Login-Type", "device"},
                    {"X-App-Id", "test-script"}},
                   kLoginType},
        HeaderCase{
            "NoAppId", {{"Content-Type", "application/json"}, {"Login-Type", "device"}}, kAppId},
        HeaderCase{
            "EmptyAppId",
            {{"Content-Type", "application/json"}, {"Login-Type", "device"}, {"X-App-Id", ""}},
            kAppId},
        HeaderCase{"NoHeadersNamesTheFirst", {}, kContentType}),
    [](const auto& info) { return std::string(info.param.name); });

struct NonceCase {
  const char* name;
  std::string text;
  bool accepted;
  std::int64_t value;
};

void PrintTo(const NonceCase& c, std::ostream* out) {
  *out << c.name;
}

class NonceTextTest : public ::testing::TestWithParam<NonceCase> {};

TEST_P(NonceTextTest, ReadsOnlyTheSealingSidesForm) {
  const NonceCase& c = GetParam();
  Result<std::int64_t> nonce = server::readNonceText(c.text);
  ASSERT_EQ(nonce.ok(), c.accepted) << nonce.error.message();
  if (c.accepted) {
    EXPECT_EQ(nonce.value, c.value);
  } else {
    EXPECT_EQ(nonce.error.kind(), ErrorKind::usage);
    EXPECT_TRUE(nonce.error.message().starts_with("envelope time \"")) << nonce.error.message();
    EXPECT_TRUE(nonce.error.message().ends_with(
        "\" is not a nonce text (lowercase hexadecimal nanoseconds)"))
        << nonce.error.message();
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Texts, NonceTextTest,
    ::testing::Values(NonceCase{"Today", "18f1652d741fecde", true, 0x18f1652d741fecde},
                      NonceCase{"Zero", "0", true, 0}, NonceCase{"One", "1", true, 1},
                      NonceCase{"Negative", "-1a", true, -0x1a},
                      NonceCase{"Largest", "7fffffffffffffff", true, kMax},
                      NonceCase{"Smallest", "-8000000000000000", true, kMin},
                      NonceCase{"Uppercase", "18F1652D741FECDE", false, 0},
                      NonceCase{"OneUppercaseDigit", "18f1652d741fecdE", false, 0},
                      NonceCase{"Empty", "", false, 0}, NonceCase{"MinusAlone", "-", false, 0},
                      NonceCase{"NotHex", "18f1652d741fecdg", false, 0},
                      NonceCase{"Decimal", "1765792800000000000x", false, 0},
                      NonceCase{"HexPrefix", "0x18f1652d741fecde", false, 0},
                      NonceCase{"LeadingZero", "018f1652d741fecde", false, 0},
                      NonceCase{"MinusZero", "-0", false, 0}, NonceCase{"PlusSign", "+1", false, 0},
                      NonceCase{"Blank", " 18f1652d741fecde", false, 0},
                      NonceCase{"TrailingNewline", "18f1652d741fecde\n", false, 0},
                      NonceCase{"BeyondTheRange", "8000000000000000", false, 0},
                      NonceCase{"BelowTheRange", "-8000000000000001", false, 0},
                      NonceCase{"SeventeenDigits", "10000000000000000", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NonceTextTest, TheMessageQuotesTheTextAsJson) {
  EXPECT_EQ(server::readNonceText("A\"B").error.message(),
            "envelope time \"A\\\"B\" is not a nonce text (lowercase hexadecimal nanoseconds)");
}

struct FreshnessCase {
  const char* name;
  std::int64_t nonce;
  std::string message;
};

void PrintTo(const FreshnessCase& c, std::ostream* out) {
  *out << c.name;
}

class FreshnessTest : public ::testing::TestWithParam<FreshnessCase> {};

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'765'792'800 * kSecond;

TEST_P(FreshnessTest, RefusesNoncesOutsideTheWindow) {
  const FreshnessCase& c = GetParam();
  EXPECT_EQ(server::checkFreshness(c.nonce, kNow, 300 * kSecond).message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FreshnessTest,
    ::testing::Values(FreshnessCase{"Now", kNow, ""},
                      FreshnessCase{"AtThePastEdge", kNow - 300 * kSecond, ""},
                      FreshnessCase{"AtTheFutureEdge", kNow + 300 * kSecond, ""},
                      FreshnessCase{"JustPastThePastEdge", kNow - 300 * kSecond - 1,
                                    "nonce time is 300 s in the past (more than 300 s)"},
                      FreshnessCase{"JustPastTheFutureEdge", kNow + 300 * kSecond + 1,
                                    "nonce time is 300 s in the future (more than 300 s)"},
                      FreshnessCase{"AnHourAgo", kNow - 3600 * kSecond,
                                    "nonce time is 3600 s in the past (more than 300 s)"},
                      FreshnessCase{"InAnHour", kNow + 3600 * kSecond,
                                    "nonce time is 3600 s in the future (more than 300 s)"},
                      FreshnessCase{"TheEpoch", 0,
                                    "nonce time is 1765792800 s in the past (more than 300 s)"},
                      FreshnessCase{"TheSmallestNonce", kMin,
                                    "nonce time is 10989164836 s in the past (more than 300 s)"},
                      FreshnessCase{"TheLargestNonce", kMax,
                                    "nonce time is 7457579236 s in the future (more than 300 s)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PayloadCase {
  const char* name;
  std::string plaintext;
  std::string message;
};

void PrintTo(const PayloadCase& c, std::ostream* out) {
  *out << c.name;
}

class LoginPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(LoginPayloadTest, NeedsAnObjectWithAnIdentifier) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(server::checkLoginPayload(c.plaintext).message(), c.message);
}

const std::string kNotAnObject = "sealed payload is not a JSON object (wrong shared secret?)";

INSTANTIATE_TEST_SUITE_P(
    Payloads, LoginPayloadTest,
    ::testing::Values(
        PayloadCase{"TheClients",
                    R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})", ""},
        PayloadCase{"WithBlanks", " \n{\"identifier\" : \"d\"}\t", ""},
        PayloadCase{"Array", R"(["identifier"])", kNotAnObject},
        PayloadCase{"Garbled", "\x8f\x01{", kNotAnObject}, PayloadCase{"Empty", "", kNotAnObject},
        PayloadCase{"NoIdentifier", R"({"user_agent":"x"})", "login payload has no identifier"},
        PayloadCase{"EmptyIdentifier", R"({"identifier":""})", "login payload has no identifier"},
        PayloadCase{
            "NumericIdentifier", R"({"identifier":7})",
            "login payload: cannot read JSON number into field \"identifier\" of type text"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
