// The system's description of an errno value, in the form failure texts use it.
#pragma once

#include <string.h>

#include <string>

// strerror's text with a lowercase first letter: "connection refused".
inline std::string errnoText(int error) {
  char buffer[256];
  std::string text = ::strerror_r(error, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
