#include "text/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

// The input with every byte outside printable ASCII as \xNN, for failure messages.
std::string visible(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

std::string errorText(const Error& e) {
  return e ? e.message() : std::string();
}

// ---------------------------------------------------------------------------------------
// Validation: one row per rule and per error context. An empty error means valid.

struct ValidateCase {
  std::string_view input;
  std::string_view error{};
};

constexpr std::string_view kEnd = "unexpected end of JSON input";

const ValidateCase kValidateCases[] = {
    // Valid documents of every kind, with the four white-space characters around them.
    {"{}", ""},
    {"[]", ""},
    {" \t\r\n{ \t\r\n} \t\r\n", ""},
    {"[ ]", ""},
    {"null", ""},
    {"true", ""},
    {"false", ""},
    {"0", ""},
    {"-0", ""},
    {"123", ""},
    {"-1.5e+10", ""},
    {"1E-2", ""},
    {"0.0e0", ""},
    {"\"\"", ""},
    {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", ""},
    {"\"\\ud800\"", ""},        // a lone surrogate escape is well-formed; reading replaces it
    {"\"\xff\xfe \x7f\"", ""},  // string bytes are not checked as UTF-8 here
    {"[1,[2,{\"a\":[]}],{},\"x\",true,false,null]", ""},
    {"{\"a\":{\"b\":null},\"a\":1}", ""},
    {"{\"\":0}", ""},

    // Empty, blank and cut-off input.
    {"", kEnd},
    {" \t\r\n", kEnd},
    {"{", kEnd},
    {"[", kEnd},
    {"[1", kEnd},
    {"[1,", kEnd},
    {"{\"a\"", kEnd},
    {"{\"a\":", kEnd},
    {"{\"a\":1", kEnd},
    {"{\"a\":1,", kEnd},
    {"{\"a\":1 ", kEnd},
    {"\"abc", kEnd},
    {"\"\\", kEnd},
    {"\"\\u12", kEnd},
    {"-", kEnd},
    {"1.", kEnd},
    {"1e", kEnd},
    {"1e+", kEnd},
    {"t", kEnd},
    {"tr", kEnd},
    {"nul", kEnd},
    {"fals", kEnd},
    {"[true", kEnd},

    // Anything after the value.
    {"{}{}", "invalid character '{' after top-level value"},
    {"{} {}", "invalid character '{' after top-level value"},
    {"{}x", "invalid character 'x' after top-level value"},
    {"1 2", "invalid character '2' after top-level value"},
    {"01", "invalid character '1' after top-level value"},
    {"truex", "invalid character 'x' after top-level value"},
    {"{\"a\":1}}", "invalid character '}' after top-level value"},
    {"[1]]", "invalid character ']' after top-level value"},
    {"{}\x00"sv, "invalid character '\\x00' after top-level value"},
    {"null\v", "invalid character '\\v' after top-level value"},

    // Beginning of a value.
    {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
    {"\v{}", "invalid character '\\v' looking for beginning of value"},
    {"\f{}", "invalid character '\\f' looking for beginning of value"},
    {"\xC2\xA0{}", "invalid character '\\xc2' looking for beginning of value"},
    {"\x00"sv, "invalid character '\\x00' looking for beginning of value"},
    {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
    {"\a", "invalid character '\\a' looking for beginning of value"},
    {"]", "invalid character ']' looking for beginning of value"},
    {"[1,]", "invalid character ']' looking for beginning of value"},
    {"[,1]", "invalid character ',' looking for beginning of value"},
    {"[}", "invalid character '}' looking for beginning of value"},
    {"{\"a\":}", "invalid character '}' looking for beginning of value"},
    {"'a'", "invalid character '\\'' looking for beginning of value"},
    {"\\", "invalid character '\\\\' looking for beginning of value"},
    {"+1", "invalid character '+' looking for beginning of value"},
    {".5", "invalid character '.' looking for beginning of value"},
    {"True", "invalid character 'T' looking for beginning of value"},
    {"NaN", "invalid character 'N' looking for beginning of value"},
    {"Infinity", "invalid character 'I' looking for beginning of value"},
    {"<html>", "invalid character '<' looking for beginning of value"},

    // Object keys and members.
    {"{,}", "invalid character ',' looking for beginning of object key string"},
    {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
    {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
    {"{]", "invalid character ']' looking for beginning of object key string"},
    {"{1:1}", "invalid character '1' looking for beginning of object key string"},
    {"{\"a\" 1}", "invalid character '1' after object key"},
    {"{\"a\"}", "invalid character '}' after object key"},
    {"{\"a\",1}", "invalid character ',' after object key"},
    {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
    {"{\"a\":1]", "invalid character ']' after object key:value pair"},
    {"{\"a\":1:", "invalid character ':' after object key:value pair"},

    // Arrays.
    {"[1 2]", "invalid character '2' after array element"},
    {"[01]", "invalid character '1' after array element"},
    {"[1}", "invalid character '}' after array element"},
    {"[1:2]", "invalid character ':' after array element"},

    // Strings.
    {"\"a\nb\"", "invalid character '\\n' in string literal"},
    {"\"\t\"", "invalid character '\\t' in string literal"},
    {"\"\r\"", "invalid character '\\r' in string literal"},
    {"\"\x01\"", "invalid character '\\x01' in string literal"},
    {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
    {"\"\x00\""sv, "invalid character '\\x00' in string literal"},
    {"{\"k\x01\":1}", "invalid character '\\x01' in string literal"},
    {"\"\\x\"", "invalid character 'x' in string escape code"},
    {"\"\\U0041\"", "invalid character 'U' in string escape code"},
    {"\"\\'\"", "invalid character '\\'' in string escape code"},
    {"\"\\\n\"", "invalid character '\\n' in string escape code"},
    {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
    {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},

    // Numbers.
    {"-a", "invalid character 'a' in numeric literal"},
    {"--1", "invalid character '-' in numeric literal"},
    {"[-]", "invalid character ']' in numeric literal"},
    {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
    {"1.]", "invalid character ']' after decimal point in numeric literal"},
    {"1ea", "invalid character 'a' in exponent of numeric literal"},
    {"1e+a", "invalid character 'a' in exponent of numeric literal"},
    {"1e--1", "invalid character '-' in exponent of numeric literal"},

    // Literals.
    {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
    {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
    {"truE", "invalid character 'E' in literal true (expecting 'e')"},
    {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
    {"faLse", "invalid character 'L' in literal false (expecting 'l')"},
    {"falSe", "invalid character 'S' in literal false (expecting 's')"},
    {"falsE", "invalid character 'E' in literal false (expecting 'e')"},
    {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
    {"nuLl", "invalid character 'L' in literal null (expecting 'l')"},
    {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
    {"[nil]", "invalid character 'i' in literal null (expecting 'u')"},
    {"tru e", "invalid character ' ' in literal true (expecting 'e')"},

    // The first offending byte wins, wherever it is.
    {"[1,2,{\"a\":[}]", "invalid character '}' looking for beginning of value"},
    {"{\"skipped\":[1,{\"x\":tru}],\"a\":1}",
     "invalid character '}' in literal true (expecting 'e')"},
    {"[\"\x01\",", "invalid character '\\x01' in string literal"},
};

TEST(JsonValidate, Table) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(visible(c.input));
    EXPECT_EQ(errorText(json::validate(c.input)), c.error);
  }
}

std::string nestedArrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonValidate, NestingUpToTheLimit) {
  EXPECT_FALSE(json::validate(nestedArrays(json::kMaxDepth)));
  EXPECT_FALSE(json::validate(nestedObjects(json::kMaxDepth)));
  // Mixed containers: the kind of every level is remembered.
  std::string mixed;
  for (int i = 0; i < json::kMaxDepth / 2; ++i) mixed += "[{\"k\":";
  mixed += "0";
  for (int i = 0; i < json::kMaxDepth / 2; ++i) mixed += "}]";
  EXPECT_FALSE(json::validate(mixed));
}

TEST(JsonValidate, NestingBeyondTheLimit) {
  EXPECT_EQ(errorText(json::validate(nestedArrays(json::kMaxDepth + 1))), "exceeded max depth");
  EXPECT_EQ(errorText(json::validate(nestedObjects(json::kMaxDepth + 1))), "exceeded max depth");
  // The limit is met when the level opens, before the input is known to be cut off.
  EXPECT_EQ(errorText(json::validate(std::string(json::kMaxDepth + 1, '['))), "exceeded max depth");
  EXPECT_EQ(errorText(json::validate(std::string(json::kMaxDepth, '['))), kEnd);
  // An empty container at level 10001 still opens a level.
  EXPECT_EQ(errorText(json::validate(std::string(json::kMaxDepth, '[') + "{}" +
                                     std::string(json::kMaxDepth, ']'))),
            "exceeded max depth");
  // Deep nesting that was closed again does not count.
  std::string twoDeep = "[";
  twoDeep += nestedArrays(json::kMaxDepth - 1);
  twoDeep += ',';
  twoDeep += nestedArrays(json::kMaxDepth - 1);
  twoDeep += ']';
  EXPECT_FALSE(json::validate(twoDeep));
}

// The string scanner works in blocks of bytes: every special byte must be found at every
// position within a long run of ordinary bytes.
TEST(JsonValidate, SpecialBytesAtEveryOffset) {
  for (std::size_t offset = 0; offset < 40; ++offset) {
    SCOPED_TRACE(offset);
    const std::string run(offset, 'a');
    const std::string tail(40, 'b');
    EXPECT_FALSE(json::validate("\"" + run + "\""));
    EXPECT_FALSE(json::validate("\"" + run + "\\\"" + tail + "\""));
    EXPECT_FALSE(json::validate("\"" + run + "\xC3\xA9\x80\xFF" + tail + "\""));
    EXPECT_EQ(errorText(json::validate("\"" + run + "\x1f" + tail + "\"")),
              "invalid character '\\x1f' in string literal");
    EXPECT_EQ(errorText(json::validate("\"" + run + "\"" + tail + "\"")),
              "invalid character 'b' after top-level value");
    EXPECT_EQ(errorText(json::validate("\"" + run + tail)), kEnd);
  }
}

// ---------------------------------------------------------------------------------------
// Reading a record: a reply-like record with an integer, two text fields and a raw field.
// Fields start at sentinel values so that "unchanged" is visible.

struct Reply {
  std::int64_t code = 7;
  std::string message = "keep";
  std::string_view data = "untouched";
  std::string token = "keep-token";
};

Error readReply(std::string_view input, Reply& r) {
  return json::readRecord(
      input, {{"code", &r.code}, {"message", &r.message}, {"data", &r.data}, {"token", &r.token}});
}

struct RecordCase {
  std::string_view input;
  std::string_view error{};
  std::int64_t code = 7;
  std::string_view message = "keep";
  std::string_view data = "untouched";
  std::string_view token = "keep-token";
};

const RecordCase kRecordCases[] = {
    {.input = "{\"code\":200,\"message\":\"ok\",\"data\":{\"a\":1},\"token\":\"t\"}",
     .code = 200,
     .message = "ok",
     .data = "{\"a\":1}",
     .token = "t"},
    {.input = "{}"},
    {.input = " \r\n\t{ } \r\n\t"},

    // Keys in other letter case; exact and folded matches go to the same field.
    {.input = "{\"CODE\":401,\"MESSAGE\":\"denied\"}", .code = 401, .message = "denied"},
    {.input = "{\"Code\":401,\"Message\":\"denied\",\"Data\":1}",
     .code = 401,
     .message = "denied",
     .data = "1"},
    {.input = "{\"cOdE\":3}", .code = 3},
    // Kelvin sign U+212A for k, long s U+017F for s, in UTF-8 and escaped.
    {.input = "{\"to\xE2\x84\xAA"
              "en\":\"kelvin\"}",
     .token = "kelvin"},
    {.input = "{\"to\\u212Aen\":\"kelvin\"}", .token = "kelvin"},
    {.input = "{\"me\xC5\xBF\xC5\xBF"
              "age\":\"long s\"}",
     .message = "long s"},
    {.input = "{\"ME\\u017F\\u017fAGE\":\"long s\"}", .message = "long s"},
    // Escaped keys match once resolved.
    {.input = "{\"\\u0063ode\":3}", .code = 3},
    {.input = "{\"\\u0043\\u004F\\u0044\\u0045\":3}", .code = 3},
    {.input = "{\"c\\u006fde\":3,\"\\u006D\\u0065ssage\":\"m\"}", .code = 3, .message = "m"},
    // Near misses are unknown members.
    {.input = "{\"cod\":1,\"codes\":2,\"c ode\":3,\" code\":4,\"co\\u0000de\":5}"},
    {.input = "{\"\\u0441ode\":1}"},  // Cyrillic es, not c
    {.input = "{\"code\\ud800\":1}"},
    {.input = "{\"\":1}"},

    // Unknown members are skipped, whatever they hold.
    {.input = "{\"x\":[1,{\"y\":\"}\"},[[]]],\"code\":5,\"z\":{\"code\":6}}", .code = 5},
    {.input = "{\"x\":\"\\\"}\\\\\",\"code\":5}", .code = 5},
    {.input = "{\"x\":-1.5e3,\"y\":true,\"z\":null,\"code\":5}", .code = 5},

    // ...but a syntax error in a skipped member fails the read and sets nothing.
    {.input = "{\"code\":5,\"x\":[1,]}",
     .error = "invalid character ']' looking for beginning of value"},
    {.input = "{\"message\":\"new\",\"x\":{\"a\" 1}}",
     .error = "invalid character '1' after object key"},

    // Later duplicates win; null leaves text and integer fields unchanged.
    {.input = "{\"code\":401,\"code\":200}", .code = 200},
    {.input = "{\"code\":200,\"CODE\":401}", .code = 401},
    {.input = "{\"message\":\"a\",\"message\":null}", .message = "a"},
    {.input = "{\"message\":\"a\",\"Message\":\"b\"}", .message = "b"},
    {.input = "{\"code\":5,\"code\":null}", .code = 5},
    {.input = "{\"code\":null,\"message\":null,\"token\":null}"},
    {.input = "{\"message\":\"\"}", .message = ""},

    // The document null is an empty record.
    {.input = "null"},
    {.input = " \n null \t"},

    // Two documents, a byte-order mark, nothing at all.
    {.input = "{\"code\":1}{\"code\":2}", .error = "invalid character '{' after top-level value"},
    {.input = "\xEF\xBB\xBF{\"code\":1}",
     .error = "invalid character '\\xef' looking for beginning of value"},
    {.input = "", .error = "unexpected end of JSON input"},
    {.input = "{\"code\":200", .error = "unexpected end of JSON input"},

    // Integers: only an integer literal within the signed 64-bit range.
    {.input = "{\"code\":-0}", .code = 0},
    {.input = "{\"code\":0}", .code = 0},
    {.input = "{\"code\":-17}", .code = -17},
    {.input = "{\"code\":9223372036854775807}", .code = INT64_MAX},
    {.input = "{\"code\":-9223372036854775808}", .code = INT64_MIN},
    {.input = "{\"code\":9223372036854775808}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":-9223372036854775809}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":18446744073709551616}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":100000000000000000000000000000}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":200.5}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":200.0}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":2e2}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":-0.0}",
     .error = "cannot read JSON number into field \"code\" of type integer"},
    {.input = "{\"code\":\"200\"}",
     .error = "cannot read JSON string into field \"code\" of type integer"},
    {.input = "{\"code\":true}",
     .error = "cannot read JSON boolean into field \"code\" of type integer"},
    {.input = "{\"code\":false}",
     .error = "cannot read JSON boolean into field \"code\" of type integer"},
    {.input = "{\"code\":[200]}",
     .error = "cannot read JSON array into field \"code\" of type integer"},
    {.input = "{\"code\":{}}",
     .error = "cannot read JSON object into field \"code\" of type integer"},
    // The error names the field's key, whatever spelling matched it.
    {.input = "{\"CODE\":\"x\"}",
     .error = "cannot read JSON string into field \"code\" of type integer"},

    // Text fields take only strings.
    {.input = "{\"message\":5}",
     .error = "cannot read JSON number into field \"message\" of type text"},
    {.input = "{\"message\":true}",
     .error = "cannot read JSON boolean into field \"message\" of type text"},
    {.input = "{\"token\":[\"t\"]}",
     .error = "cannot read JSON array into field \"token\" of type text"},
    {.input = "{\"token\":{\"t\":1}}",
     .error = "cannot read JSON object into field \"token\" of type text"},

    // A type error sets no field, also not those read before it; the first one is reported.
    {.input = "{\"message\":\"new\",\"data\":1,\"code\":\"200\"}",
     .error = "cannot read JSON string into field \"code\" of type integer"},
    {.input = "{\"message\":1,\"code\":\"x\"}",
     .error = "cannot read JSON number into field \"message\" of type text"},
    {.input = "{\"code\":\"x\",\"code\":200}",
     .error = "cannot read JSON string into field \"code\" of type integer"},
    // A syntax error anywhere comes before any type error.
    {.input = "{\"code\":\"x\",]",
     .error = "invalid character ']' looking for beginning of object key string"},

    // The document must be an object or null.
    {.input = "[]", .error = "cannot read JSON array into an object record"},
    {.input = "[{\"code\":1}]", .error = "cannot read JSON array into an object record"},
    {.input = "\"x\"", .error = "cannot read JSON string into an object record"},
    {.input = " 5 ", .error = "cannot read JSON number into an object record"},
    {.input = "true", .error = "cannot read JSON boolean into an object record"},
    {.input = "false", .error = "cannot read JSON boolean into an object record"},

    // Raw field: the value text exactly, inner white space and escapes kept, surrounding
    // white space left out; null included; any JSON kind.
    {.input = "{\"data\" : { \"a\" : \"x\\ny\" ,\n\t\"b\":[1, 2] } }",
     .data = "{ \"a\" : \"x\\ny\" ,\n\t\"b\":[1, 2] }"},
    {.input = "{\"data\":\"a\\u0041\\\"\\/\"}", .data = "\"a\\u0041\\\"\\/\""},
    {.input = "{\"data\":null}", .data = "null"},
    {.input = "{\"data\":1,\"data\":null}", .data = "null"},
    {.input = "{\"data\":-1.5e3 }", .data = "-1.5e3"},
    {.input = "{\"data\":0}", .data = "0"},
    {.input = "{\"data\":true\r\n}", .data = "true"},
    {.input = "{\"data\":false,\"code\":1}", .code = 1, .data = "false"},
    {.input = "{\"data\":[ ]}", .data = "[ ]"},
    {.input = "{\"data\":\"\"}", .data = "\"\""},
    {.input = "{\"data\":\"}\",\"code\":2}", .code = 2, .data = "\"}\""},
    {.input = "{\"data\":[\"]\",{\"x\":\"\\\\\"}],\"code\":2}",
     .code = 2,
     .data = "[\"]\",{\"x\":\"\\\\\"}]"},
    {.input = "{\"DATA\":{\"data\":\"c2VhbGVk\",\"time\":\"1\"}}",
     .data = "{\"data\":\"c2VhbGVk\",\"time\":\"1\"}"},
};

TEST(JsonReadRecord, Table) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(visible(c.input));
    Reply r;
    EXPECT_EQ(errorText(readReply(c.input, r)), c.error);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.token, c.token);
  }
}

// The raw field views the input itself: no copy of a large value.
TEST(JsonReadRecord, RawFieldViewsTheInput) {
  const std::string input = "{\"data\":\"" + std::string(1000, 'x') + "\"}";
  std::string_view data;
  ASSERT_FALSE(json::readRecord(input, {{"data", &data}}));
  EXPECT_EQ(data.data(), input.data() + 8);
  EXPECT_EQ(data.size(), 1002u);
}

// An exact match wins over a folded one, whichever comes first in the table; among folded
// matches the first field in the table wins.
TEST(JsonReadRecord, ExactMatchBeforeFoldedMatch) {
  struct Case {
    std::string_view input;
    std::int64_t upper;
    std::int64_t lower;
  };
  const Case cases[] = {
      {"{\"code\":1}", 0, 1},
      {"{\"Code\":1}", 1, 0},
      {"{\"CODE\":1}", 1, 0},
      {"{\"Code\":1,\"code\":2}", 1, 2},
      {"{\"code\":2,\"Code\":1,\"CoDe\":3}", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::int64_t upper = 0;
    std::int64_t lower = 0;
    ASSERT_FALSE(json::readRecord(c.input, {{"Code", &upper}, {"code", &lower}}));
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(lower, c.lower);
  }
}

// Field keys themselves may be non-ASCII: folding applies to both sides.
TEST(JsonReadRecord, NonAsciiFieldKey) {
  struct Case {
    std::string_view input;
    std::string_view value;
  };
  const Case cases[] = {
      {"{\"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\":\"a\"}", "a"},  // Σοφία exact
      {"{\"\xCF\x83\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91\":\"b\"}", "b"},  // σΟΦΊΑ folded
      {"{\"\\u03c3\\u03bf\\u03c6\\u03af\\u03b1\":\"c\"}", "c"},       // escaped
      {"{\"\xCF\x82\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\":\"d\"}", "d"},  // final sigma folds to sigma
      {"{\"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\":\"e\"}", ""},   // ι without tonos: no match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.input));
    std::string value;
    ASSERT_FALSE(json::readRecord(c.input, {{"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", &value}}));
    EXPECT_EQ(value, c.value);
  }
}

// Keys beyond the Basic Multilingual Plane, spelled as escaped surrogate pairs (the longest
// spelling of one character): Deseret capital and small long i fold together.
TEST(JsonReadRecord, SupplementaryKeys) {
  struct Case {
    std::string_view input;
    std::string_view value;
  };
  const Case cases[] = {
      {"{\"\xF0\x90\x90\xA8\":\"a\"}", "a"},  // U+10428 exact
      {"{\"\xF0\x90\x90\x80\":\"b\"}", "b"},  // U+10400 folded
      {"{\"\\ud801\\udc28\":\"c\"}", "c"},    // escaped, exact
      {"{\"\\ud801\\udc00\":\"d\"}", "d"},    // escaped, folded
      {"{\"\\ud801\\udc00 \":\"e\"}", ""},    // one character more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.input));
    std::string value;
    ASSERT_FALSE(json::readRecord(c.input, {{"\xF0\x90\x90\xA8", &value}}));
    EXPECT_EQ(value, c.value);
  }
}

// A long member key is skipped without being decoded, and skipping does not confuse the
// scan of the members after it.
TEST(JsonReadRecord, LongKeysAreUnknownMembers) {
  Reply r;
  const std::string longKey(100000, 'c');
  ASSERT_FALSE(readReply(
      "{\"" + longKey + "\":1,\"" + std::string(100, 'C') + "\\u0041\":2,\"code\":3}", r));
  EXPECT_EQ(r.code, 3);
}

TEST(JsonReadRecord, DeepMembers) {
  Reply r;
  // The top-level object is level 1, so a member value may nest kMaxDepth - 1 levels.
  const std::string deep = nestedArrays(json::kMaxDepth - 1);
  const std::string input = "{\"x\":" + deep + ",\"data\":" + deep + ",\"code\":1}";
  ASSERT_FALSE(readReply(input, r));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.data, deep);

  Reply tooDeep;
  EXPECT_EQ(
      errorText(readReply("{\"data\":" + nestedArrays(json::kMaxDepth) + ",\"code\":1}", tooDeep)),
      "exceeded max depth");
  EXPECT_EQ(tooDeep.code, 7);
  EXPECT_EQ(tooDeep.data, "untouched");
}

// ---------------------------------------------------------------------------------------
// Text decoding: the body of a JSON string read into a text field.

struct TextCase {
  std::string_view literalBody;  // between the quotes
  std::string_view text;
};

const TextCase kTextCases[] = {
    {"plain", "plain"},
    {"", ""},
    {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
    {"\\u0000", "\0"sv},
    {"a\\u0000b", "a\0b"sv},
    {"\\u0041\\u007e\\u007F", "A~\x7f"},
    {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
    {"\\u20ac", "\xE2\x82\xAC"},
    {"\\uffff", "\xEF\xBF\xBF"},
    {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
    {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
    {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},
    {"\\u2028\\u003c", "\xE2\x80\xA8<"},
    // Lone surrogates become U+FFFD; a following escape is read on its own.
    {"\\ud83d", "\xEF\xBF\xBD"},
    {"\\ude00", "\xEF\xBF\xBD"},
    {"\\ud83dx", "\xEF\xBF\xBDx"},
    {"\\ud83d\\u0041",
     "\xEF\xBF\xBD"
     "A"},
    {"\\ud83d\\n", "\xEF\xBF\xBD\n"},
    {"\\ud83d\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"\\ude00\\ud83d", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\\ude00\\ude00", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\\ud83d\\ud83d", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\\ud83d\\\\ude00", "\xEF\xBF\xBD\\ude00"},
    // Valid UTF-8 is copied; each byte of an invalid sequence becomes U+FFFD.
    {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
    {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xC2\x80", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xC2\x80"},
    {"\xff", "\xEF\xBF\xBD"},
    {"a\x80z", "a\xEF\xBF\xBDz"},
    {"\xC3", "\xEF\xBF\xBD"},
    {"\xC3(", "\xEF\xBF\xBD("},
    {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
    {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong NUL
    {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // encoded surrogate
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
    {"\xF0\x9F\x98\\n", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // a BOM inside a string is an ordinary character
};

TEST(JsonReadText, Table) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(visible(c.literalBody));
    std::string text = "sentinel";
    ASSERT_EQ(errorText(json::readRecord("{\"t\":\"" + std::string(c.literalBody) + "\"}",
                                         {{"t", &text}})),
              "");
    EXPECT_EQ(text, c.text);
  }
}

// The decoder copies runs of plain bytes in blocks: escapes and non-ASCII bytes must be
// handled at every position.
TEST(JsonReadText, EscapesAndNonAsciiAtEveryOffset) {
  for (std::size_t offset = 0; offset < 40; ++offset) {
    SCOPED_TRACE(offset);
    const std::string run(offset, 'a');
    const std::string tail(20, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {run + "\\n" + tail, run + "\n" + tail},
        {run + "\\u00e9" + tail, run + "\xC3\xA9" + tail},
        {run + "\xC3\xA9" + tail, run + "\xC3\xA9" + tail},
        {run + "\xFF" + tail, run + "\xEF\xBF\xBD" + tail},
        {run, run},
    };
    for (const auto& [body, text] : cases) {
      std::string got;
      ASSERT_FALSE(json::readRecord("{\"t\":\"" + body + "\"}", {{"t", &got}}));
      EXPECT_EQ(got, text);
    }
  }
}

// Long texts: plain runs longer than any block the decoder copies at once, then escapes
// and multi-byte characters.
TEST(JsonReadText, LongText) {
  std::string body;
  std::string text;
  const std::size_t plainLengths[] = {65535, 65536, 65537, 200000, 3};
  for (std::size_t block = 0; block < std::size(plainLengths); ++block) {
    const std::string plain(plainLengths[block], static_cast<char>('a' + block));
    body += plain + "\\u00e9\\n\\ud83d\\ude00\xE2\x82\xAC\xFF";
    text += plain + "\xC3\xA9\n\xF0\x9F\x98\x80\xE2\x82\xAC\xEF\xBF\xBD";
  }
  std::string got;
  ASSERT_FALSE(json::readRecord("{\"t\":\"" + body + "\"}", {{"t", &got}}));
  EXPECT_EQ(got, text);
}

// ---------------------------------------------------------------------------------------
// Text fields that view the input: a string that decoding leaves unchanged is a view into
// the input; any other is decoded into the field's own buffer, exactly as a std::string
// field would hold it.

struct TextViewCase {
  std::string_view literalBody;  // between the quotes
  std::string_view text;
  bool viewsInput;
};

const TextViewCase kTextViewCases[] = {
    {"", "", true},
    {"plain ascii", "plain ascii", true},
    {"c2VhbGVk+/==", "c2VhbGVk+/==", true},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     true},
    {"\xEF\xBF\xBD", "\xEF\xBF\xBD", true},  // U+FFFD itself is valid
    {"\xEF\xBB\xBF", "\xEF\xBB\xBF", true},  // so is a BOM inside a string
    {"a\\nb", "a\nb", false},
    {"\\/", "/", false},
    {"\\\"", "\"", false},
    {"\\u0041", "A", false},  // an escape decodes even when the result is ASCII
    {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", false},
    {"\\ud83d", "\xEF\xBF\xBD", false},
    {"\xFF", "\xEF\xBF\xBD", false},
    {"ok\xC3", "ok\xEF\xBF\xBD", false},                              // cut short
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // encoded surrogate
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
};

TEST(JsonReadTextView, Table) {
  for (const TextViewCase& c : kTextViewCases) {
    SCOPED_TRACE(visible(c.literalBody));
    const std::string input = "{\"t\":\"" + std::string(c.literalBody) + "\"}";
    json::Text text;
    std::string copy;
    ASSERT_FALSE(json::readRecord(input, {{"t", &text}}));
    ASSERT_FALSE(json::readRecord(input, {{"t", &copy}}));
    EXPECT_EQ(text.view(), c.text);
    EXPECT_EQ(copy, c.text);
    EXPECT_EQ(text.viewsInput(), c.viewsInput);
    if (c.viewsInput) {
      EXPECT_EQ(text.view().data(), input.data() + 6);
    } else {
      EXPECT_EQ(text.view().data(), text.buffer().data());
    }
  }
}

// Plain runs of every length around the scanner's block size, then an escape or a
// non-ASCII byte at each offset: the view decision must see every byte.
TEST(JsonReadTextView, EscapesAndNonAsciiAtEveryOffset) {
  for (std::size_t offset = 0; offset < 70; ++offset) {
    SCOPED_TRACE(offset);
    const std::string run(offset, 'a');
    const std::string tail(offset % 19, 'b');
    struct Case {
      std::string body;
      std::string text;
      bool viewsInput;
    };
    const Case cases[] = {
        {run + "\\n" + tail, run + "\n" + tail, false},
        {run + "\xC3\xA9" + tail, run + "\xC3\xA9" + tail, true},
        {run + "\xFF" + tail, run + "\xEF\xBF\xBD" + tail, false},
        {run + tail, run + tail, true},
    };
    for (const Case& c : cases) {
      // The object is read from inside a larger text, so that non-ASCII bytes and escapes
      // follow right after its end.
      const std::string input = "[{\"t\":\"" + c.body + "\"},\"\\u00e9\xFF\"]";
      const std::string_view object = std::string_view(input).substr(1, input.find("},"));
      json::Text text;
      ASSERT_FALSE(json::readRecord(object, {{"t", &text}}));
      EXPECT_EQ(text.view(), c.text);
      EXPECT_EQ(text.viewsInput(), c.viewsInput);
    }
  }
}

// A later member replaces an earlier one, view or decoded; null leaves the field as it is;
// a value of another type is a type error that sets nothing.
TEST(JsonReadTextView, LaterMembersNullAndTypeErrors) {
  json::Text text;
  const std::string_view viewThenEscaped = R"({"t":"plain","T":"esc\u0041ped"})";
  ASSERT_FALSE(json::readRecord(viewThenEscaped, {{"t", &text}}));
  EXPECT_EQ(text.view(), "escAped");
  EXPECT_FALSE(text.viewsInput());

  const std::string_view escapedThenView = R"({"t":"esc\u0041ped","t":"plain","t":null})";
  ASSERT_FALSE(json::readRecord(escapedThenView, {{"t", &text}}));
  EXPECT_EQ(text.view(), "plain");
  EXPECT_TRUE(text.viewsInput());

  EXPECT_EQ(errorText(json::readRecord(R"({"t":1,"t":"x"})", {{"t", &text}})),
            "cannot read JSON number into field \"t\" of type text");
  EXPECT_EQ(errorText(json::readRecord(R"({"t":"x","t":[]})", {{"t", &text}})),
            "cannot read JSON array into field \"t\" of type text");
  EXPECT_EQ(text.view(), "plain");
}

// A decoded text survives a move of the field: its view follows the buffer.
TEST(JsonReadTextView, DecodedTextMoves) {
  json::Text text;
  ASSERT_FALSE(json::readRecord(R"({"t":"a\tb"})", {{"t", &text}}));
  const json::Text moved = std::move(text);
  EXPECT_EQ(moved.view(), "a\tb");
}

// A long text without escapes is viewed, not copied.
TEST(JsonReadTextView, LongTextIsViewed) {
  const std::string input = "{\"code\":1,\"t\":\"" + std::string(3 << 20, 'x') + "\",\"u\":2}";
  json::Text text;
  std::int64_t u = 0;
  ASSERT_FALSE(json::readRecord(input, {{"t", &text}, {"u", &u}}));
  EXPECT_EQ(text.view().data(), input.data() + 15);
  EXPECT_EQ(text.view().size(), std::size_t{3} << 20);
  EXPECT_EQ(u, 2);
}

}  // namespace
