#pragma once
// Text helpers shared by the knowledge paths: byte-bounded previews that never
// split a UTF-8 character, and the Unicode word and case handling that the
// search terms need.
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

// The first `max_bytes` bytes of `text`; a cut that would fall inside a
// multi-byte character moves back to that character's first byte.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

bool is_valid_utf8(std::string_view text);

// Splits at Unicode white space; runs of white space are one break and no
// word is empty.
std::vector<std::string> split_unicode_words(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string unicode_lower(std::string_view text);

}  // namespace pallwick::knowledge
