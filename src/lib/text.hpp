#pragma once
// UTF-8 text helpers shared by log previews, file readers and messages, and
// the Unicode word and case handling that search terms and rules need.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::text {

bool valid_utf8(std::string_view s);

// Replaces each ill-formed sequence (its maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view s);

// At most max_bytes of s; a cut inside a multi-byte character moves back to
// that character's first byte, so the preview is never broken UTF-8.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// A value from the page as error and log texts quote it: its first 100
// characters followed by "…" when it is longer, else the value unchanged.
// No text quotes megabytes back to the page or into the log.
std::string quote_preview(std::string_view s);

// Strips Unicode white space (the White_Space property) from both ends;
// expects valid UTF-8.
std::string_view trim(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters
// escaped by a backslash (the debug notation of a text or a path).
std::string debug_quoted(std::string_view s);

// The debug notation of an optional text: None, or Some("...") with quotes,
// backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& v);

// Splits at Unicode white space; runs of white space are one break and no
// word is empty.
std::vector<std::string> split_unicode_words(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string unicode_lower(std::string_view text);

}  // namespace pallwick::text
