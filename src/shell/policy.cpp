#include "policy.hpp"

#include "scheme.hpp"

#include <array>

namespace pallwick::shell {

bool allow_navigation(NavigationKind kind, std::string_view uri, std::string_view scheme) {
    if (kind == NavigationKind::NewWindow) return false;
    return is_page_uri(uri, scheme);
}

namespace {
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A word character as the pattern means it. Non-ASCII characters count as
// word characters: they are letters in every host or user name the opener
// will see, and the pattern is Unicode-aware.
bool word_char_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    return c >= 0xC0;
}
}  // namespace

bool opener_accepts(std::string_view url) {
    constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "https://", "http://"};
    for (auto p : prefixes) {
        if (!starts_with(url, p)) continue;
        std::size_t len = 0;
        if (url.size() <= p.size() || !word_char_at(url, p.size(), len)) return false;
        // One word character, then at least one more character that is not a line end.
        std::size_t next = p.size() + len;
        return next < url.size() && url[next] != '\n';
    }
    return false;
}

}  // namespace pallwick::shell
