#include <gtest/gtest.h>

#include <string>

#include "tools/device_login/check/reply_reading.h"

namespace {

using check::ReplyReading;
using Form = ReplyReading::Form;

struct ReadingCase {
  const char* body;
  int status;
  Form form;
  std::string described;
  std::string brief;
};

TEST(ReadReply, TellsAcceptedRefusedAndUnreadableReplies) {
  const ReadingCase cases[] = {
      {R"({"code":200,"message":"ok","data":{"token":"t"}})", 200, Form::accepted,
       R"(HTTP 200, code=200 message="ok")", "HTTP 200 code=200"},
      {R"({"code":200})", 200, Form::accepted, R"(HTTP 200, code=200 message="")",
       "HTTP 200 code=200"},
      {R"({"code":401,"message":"denied"})", 401, Form::refused,
       R"(HTTP 401, code=401 message="denied")", "HTTP 401 code=401"},
      {R"({"code":401,"message":""})", 400, Form::refused, R"(HTTP 400, code=401 message="")",
       "HTTP 400 code=401"},
      {R"( {"CODE":403,"Message":"no"} )", 403, Form::refused, R"(HTTP 403, code=403 message="no")",
       "HTTP 403 code=403"},
      {R"({"code":200,"code":409,"message":"again"})", 409, Form::refused,
       R"(HTTP 409, code=409 message="again")", "HTTP 409 code=409"},
      {R"({"code":-0,"message":"zero"})", 200, Form::refused, R"(HTTP 200, code=0 message="zero")",
       "HTTP 200 code=0"},
      {R"({"code":500,"message":"line\nbreak \"q\""})", 500, Form::refused,
       R"(HTTP 500, code=500 message="line\nbreak \"q\"")", "HTTP 500 code=500"},
      {"", 400, Form::unreadable, "HTTP 400, empty body", "HTTP 400"},
      {"<html><body>500 Internal Server Error</body></html>", 500, Form::unreadable,
       "HTTP 500, body is not JSON: invalid character '<' looking for beginning of value",
       "HTTP 500"},
      {R"({"code":401,"message":"x"} {})", 401, Form::unreadable,
       "HTTP 401, body is not JSON: invalid character '{' after top-level value", "HTTP 401"},
      {"null", 401, Form::unreadable, "HTTP 401, body is a JSON null, not an object", "HTTP 401"},
      {R"([{"code":401,"message":"x"}])", 401, Form::unreadable,
       "HTTP 401, body is a JSON array, not an object", "HTTP 401"},
      {R"("denied")", 401, Form::unreadable, "HTTP 401, body is a JSON string, not an object",
       "HTTP 401"},
      {"401", 401, Form::unreadable, "HTTP 401, body is a JSON number, not an object", "HTTP 401"},
      {R"({"message":"denied"})", 401, Form::unreadable, "HTTP 401, no code member", "HTTP 401"},
      {R"({"code":null,"message":"denied"})", 401, Form::unreadable, "HTTP 401, code is null",
       "HTTP 401"},
      {R"({"code":"401","message":"denied"})", 401, Form::unreadable,
       "HTTP 401, code is not an integer: cannot read JSON string into field \"code\" of type "
       "integer",
       "HTTP 401"},
      {R"({"code":401.5,"message":"denied"})", 401, Form::unreadable,
       "HTTP 401, code is not an integer: cannot read JSON number into field \"code\" of type "
       "integer",
       "HTTP 401"},
      {R"({"code":401})", 401, Form::unreadable, "HTTP 401, code=401 without a message",
       "HTTP 401"},
      {R"({"code":401,"message":null})", 401, Form::unreadable,
       "HTTP 401, code=401 without a message", "HTTP 401"},
      {R"({"code":401,"message":{"text":"denied"}})", 401, Form::unreadable,
       "HTTP 401, code=401 with a message that is not text", "HTTP 401"},
  };
  for (const ReadingCase& c : cases) {
    ReplyReading reading = check::readReply(c.body);
    EXPECT_EQ(reading.form, c.form) << c.body;
    EXPECT_EQ(check::describeReply(c.status, reading), c.described) << c.body;
    EXPECT_EQ(check::briefReply(c.status, reading), c.brief) << c.body;
  }
}

TEST(ReadReply, KeepsTheRawDataOfTheReply) {
  ReplyReading reading =
      check::readReply(R"({"code":200,"message":"ok","data": {"data":"AA==", "time":"1f"} })");
  EXPECT_EQ(reading.data, R"({"data":"AA==", "time":"1f"})");
  EXPECT_EQ(check::readReply(R"({"code":200})").data, "");
  EXPECT_EQ(check::readReply(R"({"code":200,"data":null})").data, "null");
}

TEST(ReadReply, CutsALongMessageInTheDescription) {
  std::string body = R"({"code":401,"message":")" + std::string(300, 'm') + "\"}";
  EXPECT_EQ(check::describeReply(401, check::readReply(body)),
            "HTTP 401, code=401 message=\"" + std::string(160, 'm') + "...\"");
}

}  // namespace
