/*
 * Finds the inline scripts in a page's HTML and builds a Content-Security-Policy that lists their
 * hashes. The scanner is a small forward-only reader rather than a full HTML parser: a position
 * moves past comments and script elements, and read_attributes finds where each start tag ends.
 * csp_for_documents runs the whole path, from the documents through inline_scripts to page_csp,
 * which hashes each text with sha256_base64. No state is kept between calls. Broken markup ends
 * the scan early without an error, and it then shows up as a wrong script count.
 */
#include "shell/embed/page_scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace pallwick::shell::embed {
namespace {

// The cast matters because std::tolower is undefined for negative values, which a plain char
// holding a UTF-8 byte can have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of needle in hay at or after from, ignoring ASCII case.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
    // Clamping from to the size keeps the start iterator inside hay, so a position past the end
    // simply finds nothing.
    auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(std::min(from, hay.size())), hay.end(),
                          needle.begin(), needle.end(), [](char a, char b) { return lower(a) == lower(b); });
    return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// Reads the attributes of a start tag from pos (just after its name) up to
// the closing '>'. Returns the position after '>' (npos if the tag never
// closes) and whether a src attribute was among them.
std::size_t read_attributes(std::string_view html, std::size_t pos, bool& has_src) {
    has_src = false;
    while (pos < html.size()) {
        char c = html[pos];
        if (c == '>') return pos + 1;
        if (is_space(c) || c == '/') {
            ++pos;
            continue;
        }
        std::size_t name_start = pos;
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/')
            ++pos;
        std::string name;
        for (char n : html.substr(name_start, pos - name_start)) name += lower(n);
        // The whole name must match, so "data-src" does not count, while a bare "src" without a
        // value does.
        if (name == "src") has_src = true;
        while (pos < html.size() && is_space(html[pos])) ++pos;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && is_space(html[pos])) ++pos;
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                // A quoted value is skipped as a whole, because a '>' inside it does not end the
                // tag.
                auto close = html.find(html[pos], pos + 1);
                if (close == std::string_view::npos) return close;
                pos = close + 1;
            } else {
                while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
            }
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < html.size()) {
        auto tag = find_nocase(html, "<script", pos);
        auto comment = html.find("<!--", pos);
        // Whichever starts first wins: a "<script" inside a comment is skipped with it, and a
        // "<!--" inside a script body is never looked at, since pos jumps past the whole element.
        if (comment != std::string_view::npos && (tag == std::string_view::npos || comment < tag)) {
            auto end = html.find("-->", comment + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        if (tag == std::string_view::npos) break;
        std::size_t after_name = tag + 7;
        // "<scripts>" or "<script-x>" is some other element.
        if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
            html[after_name] != '/') {
            pos = after_name;
            continue;
        }
        bool has_src = false;
        auto body = read_attributes(html, after_name, has_src);
        if (body == std::string_view::npos) break;
        auto end = find_nocase(html, "</script", body);
        if (end == std::string_view::npos) break;
        // The text is taken untrimmed, blanks and line ends included, because the browser hashes
        // the element's exact content and one changed byte would give another hash.
        if (!has_src) out.emplace_back(html.substr(body, end - body));
        pos = end + 8;
    }
    return out;
}

std::string sha256_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    // Base64 turns each 3 bytes, or a rest of them, into 4 characters. The 32 bytes of SHA-256
    // need 4 * 11 = 44, plus one for the NUL that EVP_EncodeBlock writes; its return value leaves
    // the NUL out, so the resize drops it.
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

std::string page_csp(const std::vector<std::string>& start_scripts) {
    std::string hashes;
    // Each hash brings its own leading blank, so the list can follow 'self' directly and an empty
    // list leaves the directive well formed.
    for (const auto& script : start_scripts) hashes += fmt::format(" 'sha256-{}'", sha256_base64(script));
    return fmt::format(
        "default-src 'self'; script-src 'self'{}; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; media-src 'self' blob: data:; font-src 'self' data:; "
        "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
        hashes);
}

Result<std::string> csp_for_documents(const std::vector<Document>& documents) {
    if (documents.empty()) return err("no page document");
    std::vector<std::string> start_scripts;
    for (const auto& [name, html] : documents) {
        auto scripts = inline_scripts(html);
        // The count is checked before front() is used, so an empty list never reaches it. One
        // unsuitable document fails the whole set.
        if (scripts.size() != 1)
            return err(fmt::format("{} has {} inline scripts; exactly one (the start script) is needed, "
                                   "or the page cannot start under its policy",
                                   name, scripts.size()));
        start_scripts.push_back(std::move(scripts.front()));
    }
    return page_csp(start_scripts);
}

}  // namespace pallwick::shell::embed
