#pragma once
// Text helpers shared by the knowledge paths: byte-bounded previews that never
// split a UTF-8 character, and the Unicode word and case handling that the
// search terms need.
#include "lib/text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

using text::utf8_prefix;

inline bool is_valid_utf8(std::string_view s) { return text::valid_utf8(s); }

// Splits at Unicode white space; runs of white space are one break and no
// word is empty.
std::vector<std::string> split_unicode_words(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string unicode_lower(std::string_view text);

}  // namespace pallwick::knowledge
