#include "tools/device_login/check/reply_reading.h"

#include <string_view>

#include "base/result.h"
#include "text/json_reader.h"
#include "tools/device_login/check/evidence_text.h"

namespace check {

namespace {

constexpr std::size_t kMessageLimit = 160;

bool isJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The kind of a valid JSON value, from its first character.
std::string_view jsonKind(std::string_view value) {
  std::size_t first = 0;
  while (first < value.size() && isJsonBlank(value[first])) ++first;
  if (first == value.size()) return "";
  return json::valueKind(value[first]);
}

ReplyReading unreadable(std::string problem) {
  ReplyReading reading;
  reading.problem = std::move(problem);
  return reading;
}

}  // namespace

ReplyReading readReply(std::string_view body) {
  if (body.empty()) return unreadable("empty body");
  if (Error error = json::validate(body)) return unreadable("body is not JSON: " + error.message());
  std::string_view kind = jsonKind(body);
  if (kind != "object")
    return unreadable("body is a JSON " + std::string(kind) + ", not an object");

  std::string_view rawCode;
  std::string_view rawMessage;
  std::string_view rawData;
  if (Error error = json::readRecord(
          body, {{"code", &rawCode}, {"message", &rawMessage}, {"data", &rawData}})) {
    return unreadable("body is not JSON: " + error.message());  // not reached after validate
  }
  if (rawCode.empty()) return unreadable("no code member");
  if (rawCode == "null") return unreadable("code is null");
  ReplyReading reading;
  if (Error error = json::readRecord(body, {{"code", &reading.code}})) {
    return unreadable("code is not an integer: " + error.message());
  }
  reading.data = std::string(rawData);
  if (jsonKind(rawMessage) == "string") {
    // Reads only the message: its type is known to fit.
    static_cast<void>(json::readRecord(body, {{"message", &reading.message}}));
  }
  if (reading.code == 200) {
    reading.form = ReplyReading::Form::accepted;
    return reading;
  }
  std::string code = "code=" + std::to_string(reading.code);
  if (rawMessage.empty() || rawMessage == "null") {
    reading.problem = code + " without a message";
    return reading;
  }
  if (jsonKind(rawMessage) != "string") {
    reading.problem = code + " with a message that is not text";
    return reading;
  }
  reading.form = ReplyReading::Form::refused;
  return reading;
}

std::string describeReply(int status, const ReplyReading& reading) {
  std::string line = "HTTP " + std::to_string(status) + ", ";
  if (reading.form == ReplyReading::Form::unreadable) return line + reading.problem;
  return line + "code=" + std::to_string(reading.code) +
         " message=" + quotedExcerpt(reading.message, kMessageLimit);
}

std::string briefReply(int status, const ReplyReading& reading) {
  std::string line = "HTTP " + std::to_string(status);
  if (reading.form == ReplyReading::Form::unreadable) return line;
  return line + " code=" + std::to_string(reading.code);
}

}  // namespace check
