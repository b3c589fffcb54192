/*
 * Works on UTF-8 byte strings that may be ill-formed. decode_at judges a single sequence;
 * valid_utf8, trim and, by way of walk, utf8_lossy and debug_quoted rest on it and so agree on
 * what is well-formed. utf8_prefix and quote_preview decode nothing and only look for continuation
 * bytes (10xxxxxx). Word splitting and lower-casing go to ICU instead. The functions share no
 * state, and a returned string_view points into the caller's text, which must outlive it.
 */
#include "text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace pallwick::text {

namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the
// number of bytes forming the maximal ill-formed subpart.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    // Bounds for the second byte only; later ones may span 0x80 to 0xbf. The narrower ranges after
    // 0xe0 and 0xf0 refuse overlong forms, the one after 0xf4 refuses values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            // Counts the bytes before the one that failed, which is then read afresh as a possible
            // start: in E2 82 41 two bytes are bad and the "A" survives.
            bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (t < l || t > h) {
            bad = k;
            return 0;
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (t & 0x3f);
    }
    return len;
}

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Calls fn(cp, bytes) for each character; an ill-formed subpart comes as
// cp == nullopt with its bytes.
template <class F>
void walk(std::string_view s, F&& fn) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_at(s, i, cp, bad);
        if (n == 0) {
            fn(std::optional<char32_t>{}, s.substr(i, bad));
            i += bad;
        } else {
            fn(std::optional<char32_t>{cp}, s.substr(i, n));
            i += n;
        }
    }
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Plain ASCII, most of any text, eight bytes at a time.
        std::uint64_t word;
        // memcpy reads the word without needing alignment. The mask tests the top bit of each
        // byte, so byte order does not matter.
        if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_at(s, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    walk(s, [&](std::optional<char32_t> cp, std::string_view bytes) {
        if (cp)
            out.append(bytes);
        else
            out += "\xef\xbf\xbd";
    });
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[cut] is the first byte left out. If it continues a character, the cut moves back: "aé" (61
    // C3 A9) with a limit of 2 gives "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string quote_preview(std::string_view s) {
    constexpr std::size_t kMaxChars = 100;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;  // inside a character
        // Reached at the first byte of character 101, so exactly 100 characters come back
        // unchanged and the cut never splits a character of valid text.
        if (chars == kMaxChars) return std::string(s.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(s);
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_at(s, begin, cp, bad);
        if (n == 0 || !is_white(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        char32_t cp;
        std::size_t bad = 0;
        std::size_t n = decode_at(s, start, cp, bad);
        // The sequence found going backwards must end exactly at end; otherwise stray continuation
        // bytes after a space would be stripped with it.
        if (n == 0 || start + n != end || !is_white(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    walk(s, [&](std::optional<char32_t> cp, std::string_view bytes) {
        if (!cp) {
            out += "\xef\xbf\xbd";
            return;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
                else
                    out.append(bytes);
        }
    });
    out += "\"";
    return out;
}

std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    return "Some(" + debug_quoted(*v) + ")";
}

std::vector<std::string> split_unicode_words(std::string_view text) {
    std::vector<std::string> words;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // Byte offset where the current word began, or -1 between words. In " ab c" it is 1 until the
    // space at 3, which yields substr(1, 2).
    int32_t start = -1;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i past the character and sets c negative for ill-formed bytes, which
        // therefore count as part of a word.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            words.emplace_back(text.substr(start, at - start));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (start >= 0) words.emplace_back(text.substr(start));
    return words;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    // The result can differ from the input in byte length, so offsets into one do not fit the
    // other. Ill-formed input comes out as U+FFFD.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace pallwick::text
