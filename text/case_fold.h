// Unicode simple case folding: the one-to-one mappings of CaseFolding.txt (statuses C and
// S), under which "K", "k" and the Kelvin sign U+212A are one letter, as are "S", "s" and
// the long s U+017F. Full foldings that change the length ("ß" to "ss") are not applied.
#pragma once

#include <string_view>

namespace unicode {

// The simple case folding of the code point `cp`; code points without one map to themselves.
char32_t simpleFold(char32_t cp);

// True when the UTF-8 texts `a` and `b` have equally many code points and each pair folds
// to the same code point. Invalid UTF-8 bytes count as U+FFFD.
bool equalSimpleFold(std::string_view a, std::string_view b);

}  // namespace unicode
