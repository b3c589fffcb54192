#pragma once
// What a chat message is about, for the knowledge hints: the project it names
// and a short list of search keywords. Pure text functions; no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

// The slug of the project the text is about: the first row of the project
// table with a keyword in the lower-cased text, else the folder name after
// "projekte/" (blanks become "-") when it is longer than 2 bytes.
std::optional<std::string> detect_project(std::string_view text);

// The detected project, the known technical terms the text mentions, then its
// significant words until the list holds 8 entries; no duplicates.
std::vector<std::string> extract_keywords(std::string_view text);

}  // namespace pallwick::knowledge
