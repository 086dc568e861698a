// The system's description of an errno value, in the two forms failure texts use.
#pragma once

#include <string.h>

#include <string>

#include "base/ascii.h"

// strerror's text as the system writes it: "No such file or directory". For texts that end
// with it after a colon, like a file's name.
inline std::string errnoMessage(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The same with a lowercase first letter, for texts that run on: "connection refused".
inline std::string errnoText(int error) {
  return ascii::lowercaseFirst(errnoMessage(error));
}
