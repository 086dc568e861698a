// What a run whose logins were refused most likely needs, read from the refusal: the
// server's own words first (a server names the header or the clock it objects to), its code
// when the words say nothing this reader knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace device_login {

// The question that ends the cause line of a refused run, by the first of these that fits:
//   the message names a header, the app id or the login type:
//       "does the server want another --app-id, --login-type or -H header?"
//   it speaks of a clock, a freshness window or a time in the past or future:
//       "is this machine's clock in step with the server's?"
//   it speaks of a replay or a nonce already used:
//       "does something on the way send requests twice?"
//   it speaks of the secret, the envelope, sealing, decryption or padding, or the code is
//   401 (the usual answer to a login it cannot open):
//       "does the server share this secret?"
//   the code is 403: "is this device allowed to log in (--identifier, --app-id)?"
//   anything else: "the server's message says why"
// Letter case does not matter.
std::string refusalHint(std::int64_t code, std::string_view message);

}  // namespace device_login
