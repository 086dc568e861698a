// The piecewise JSON writer: commas, colons, nesting, escapes and numbers, byte for byte,
// and its output read back by the JSON reader.
#include "text/json_stream_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "text/json_reader.h"

namespace {

TEST(JsonStreamWriter, WritesNestedDocumentsCompactly) {
  json::StreamWriter out;
  out.beginObject()
      .key("outcome")
      .string("ok")
      .key("status")
      .integer(200)
      .key("redirects")
      .beginArray()
      .string("http://h/a")
      .string("http://h/b")
      .endArray()
      .key("empty")
      .beginArray()
      .endArray()
      .key("timings_ms")
      .beginObject()
      .key("total")
      .number(1.23456, 3)
      .key("tls")
      .number(0, 3)
      .endObject()
      .key("flag")
      .boolean(true)
      .key("none")
      .null()
      .endObject();
  EXPECT_EQ(out.text(),
            R"({"outcome":"ok","status":200,"redirects":["http://h/a","http://h/b"],"empty":[],)"
            R"("timings_ms":{"total":1.235,"tls":0.000},"flag":true,"none":null})");
}

TEST(JsonStreamWriter, EscapesKeysAndStrings) {
  json::StreamWriter out;
  out.beginObject().key("a\"b").string("<\n\x01\xff\xe2\x80\xa8/\xc3\xbc").endObject();
  EXPECT_EQ(out.text(), "{\"a\\\"b\":\"\\u003c\\n\\u0001\\ufffd\\u2028/\xc3\xbc\"}");
}

TEST(JsonStreamWriter, NumbersAtTheEdges) {
  json::StreamWriter out;
  out.beginArray()
      .integer(std::numeric_limits<std::int64_t>::min())
      .integer(std::numeric_limits<std::int64_t>::max())
      .number(-0.5, 1)
      .number(1e300, 0)
      .number(std::nan(""), 3)
      .number(std::numeric_limits<double>::infinity(), 3)
      .endArray();
  std::string text = out.text();
  EXPECT_TRUE(text.starts_with("[-9223372036854775808,9223372036854775807,-0.5,1")) << text;
  EXPECT_TRUE(text.ends_with(",null,null]"));
  EXPECT_FALSE(json::validate(text)) << text;
}

}  // namespace
