#include "tools/device_login/check/login_token.h"

#include "base/result.h"
#include "scripts/envelope_cipher.h"
#include "text/json_reader.h"

namespace check {

TokenReading readLoginToken(std::string_view data, std::string_view secret) {
  TokenReading reading;
  Result<Envelope> envelope = readEnvelope(data);
  if (!envelope.ok()) {
    if (data.empty()) {
      reading.problem = "no data member";
    } else if (Error error = json::readRecord(data, {{"token", &reading.token}})) {
      reading.problem = "unsealed data is not a login reply: " + error.message();
    } else if (reading.token.empty()) {
      reading.problem = "unsealed data has no token";
    }
    return reading;
  }
  reading.sealed = true;
  Result<std::string> plaintext = aesDecrypt(envelope.value.Data, secret, envelope.value.Time);
  if (!plaintext.ok()) {
    reading.problem = "sealed data does not open: " + plaintext.error.message();
  } else if (Error error = json::readRecord(plaintext.value, {{"token", &reading.token}})) {
    reading.problem = "opened data is not a login reply: " + error.message();
  } else if (reading.token.empty()) {
    reading.problem = "opened data has an empty token";
  }
  return reading;
}

}  // namespace check
