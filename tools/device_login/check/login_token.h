// The token of an accepted login, read from the reply's data as the client reads it: data that
// reads as an envelope is opened with the shared secret and its plaintext read for the token;
// other data is read for the token directly.
#pragma once

#include <string>
#include <string_view>

namespace check {

struct TokenReading {
  bool sealed = false;  // the data read as an envelope
  std::string token;    // empty when `problem` is set
  std::string problem;  // why no token was found
};

// Problems, one line each:
//   sealed:   "sealed data does not open: <aesDecrypt's error>",
//             "opened data is not a login reply: <the JSON reader's error>",
//             "opened data has an empty token"
//   unsealed: "no data member", "unsealed data is not a login reply: <the JSON reader's error>",
//             "unsealed data has no token"
TokenReading readLoginToken(std::string_view data, std::string_view secret);

}  // namespace check
