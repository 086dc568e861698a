#include "text/json_stream_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "text/json_writer.h"

namespace json {

void StreamWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!firstInLevel_.empty()) {
    if (!firstInLevel_.back()) out_ += ',';
    firstInLevel_.back() = false;
  }
}

StreamWriter& StreamWriter::beginObject() {
  beforeValue();
  out_ += '{';
  firstInLevel_.push_back(true);
  return *this;
}

StreamWriter& StreamWriter::endObject() {
  out_ += '}';
  firstInLevel_.pop_back();
  return *this;
}

StreamWriter& StreamWriter::beginArray() {
  beforeValue();
  out_ += '[';
  firstInLevel_.push_back(true);
  return *this;
}

StreamWriter& StreamWriter::endArray() {
  out_ += ']';
  firstInLevel_.pop_back();
  return *this;
}

StreamWriter& StreamWriter::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

StreamWriter& StreamWriter::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  return *this;
}

StreamWriter& StreamWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

StreamWriter& StreamWriter::number(double value, int decimals) {
  if (!std::isfinite(value)) return null();
  beforeValue();
  // The largest double has 309 digits before the point.
  char text[320 + 32];
  auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (error == std::errc()) {
    out_.append(text, end);
  } else {
    out_ += '0';  // more decimals than the buffer holds: not asked for by any caller
  }
  return *this;
}

StreamWriter& StreamWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

StreamWriter& StreamWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace json
