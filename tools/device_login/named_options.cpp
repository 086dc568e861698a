#include "tools/device_login/named_options.h"

#include <algorithm>

namespace device_login {

NamedOptions NamedOptions::all() {
  NamedOptions named;
  named.all_ = true;
  return named;
}

NamedOptions NamedOptions::in(std::span<const char* const> words) {
  NamedOptions named;
  for (const char* text : words) {
    std::string_view word(text);
    if (word.size() > 2 && word.starts_with("--")) {
      named.long_.push_back(word.substr(0, word.find('=')));
    } else if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
      named.short_.append(word.substr(1));
    }
  }
  // Help lists every option, so it must find them all registered.
  if (named("-h,--help")) named.all_ = true;
  return named;
}

bool NamedOptions::operator()(std::string_view names) const {
  if (all_) return true;
  while (!names.empty()) {
    std::size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
    if (name.starts_with("--")) {
      if (std::find(long_.begin(), long_.end(), name) != long_.end()) return true;
    } else if (name.size() == 2 && name[0] == '-') {
      if (short_.find(name[1]) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace device_login
