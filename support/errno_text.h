// The system's description of an errno value, in the form failure texts use it.
#pragma once

#include <string.h>

#include <string>

#include "support/ascii.h"

// strerror's text with a lowercase first letter: "connection refused".
inline std::string errnoText(int error) {
  char buffer[256];
  return ascii::lowercaseFirst(::strerror_r(error, buffer, sizeof buffer));
}
