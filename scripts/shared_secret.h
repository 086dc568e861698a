// The shared secret, a setting supplied at start. It is never printed, logged or stored.
#pragma once

#include <string>

#include "base/result.h"

namespace secret {

// DEVICE_LOGIN_SECRET when set and non-empty; otherwise the content of the file named by
// DEVICE_LOGIN_SECRET_FILE, without one trailing line break ("\n" or "\r\n"). Fails when
// neither gives a non-empty secret; the description names both variables and never
// contains the secret.
Result<std::string> readSharedSecret();

}  // namespace secret
