/*
 * Splits text into words and lower-cases it through ICU, so both steps follow Unicode rules
 * instead of ASCII or the process locale.
 */
#include "knowledge/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pallwick::knowledge {

std::vector<std::string> split_unicode_words(std::string_view text) {
    std::vector<std::string> words;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t start = -1;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        // Advances i past one character, which is why its offset was saved in at. An ill-formed
        // sequence makes c negative and counts as part of a word, so broken input loses no bytes.
        U8_NEXT(s, i, length, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            words.emplace_back(text.substr(start, at - start));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    if (start >= 0) words.emplace_back(text.substr(start));
    return words;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace pallwick::knowledge
