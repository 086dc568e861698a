// Writes one JSON document piece by piece: objects, arrays, strings, integers and numbers
// with a fixed count of decimals, compact (no whitespace). Strings are escaped exactly as
// json::appendString does. Commas and colons are placed by the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class StreamWriter {
 public:
  StreamWriter& beginObject();
  StreamWriter& endObject();
  StreamWriter& beginArray();
  StreamWriter& endArray();
  // The next member's key; its value follows with one of the calls below.
  StreamWriter& key(std::string_view name);
  StreamWriter& string(std::string_view text);
  StreamWriter& integer(std::int64_t value);
  // `value` rounded to `decimals` digits after the point ("12.345"); a value that is not
  // finite is written as null.
  StreamWriter& number(double value, int decimals);
  StreamWriter& boolean(bool value);
  StreamWriter& null();

  // The text written so far.
  const std::string& text() const { return out_; }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: true until its first element is written.
  std::vector<bool> firstInLevel_;
  bool afterKey_ = false;
};

}  // namespace json
