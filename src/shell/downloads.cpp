#include "downloads.hpp"

#include "scheme.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace pallwick::shell {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a quoted path,
// absolute or starting with "$HOME/".
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& file, const std::string& home) {
    std::ifstream in(file);
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() < 2 || value.front() != '"') continue;
        auto close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        if (value.starts_with("$HOME/"))
            value = home + value.substr(5);
        else if (value == "$HOME")
            value = home;
        if (!value.starts_with("/")) continue;
        found = std::filesystem::path(value);  // the last assignment counts, as in a shell
    }
    return found;
}

// File systems take at most this many bytes for a name.
constexpr std::size_t kMaxNameBytes = 255;

// At most `max` bytes, cut before a character, never inside one.
std::string utf8_cut(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// The name with `tag` (" (2)", or nothing) before its extension, short
// enough for the file system: the part before the extension gives way, so
// the file keeps its type. An "extension" of more than half the room is
// none, and the whole name is cut at its end.
std::string fitted_name(const std::string& name, const std::string& tag) {
    auto dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxNameBytes / 2) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return utf8_cut(std::move(stem), kMaxNameBytes - tag.size() - ext.size()) + tag + ext;
}

}  // namespace

Result<std::filesystem::path> download_folder() {
    auto home = env("HOME");
    if (!home) return err("HOME ist nicht gesetzt");
    auto config = env("XDG_CONFIG_HOME");
    std::filesystem::path config_dir = config && config->starts_with("/") ? std::filesystem::path(*config)
                                                                          : std::filesystem::path(*home) / ".config";
    if (auto xdg = xdg_download_dir(config_dir / "user-dirs.dirs", *home)) return *xdg;
    return std::filesystem::path(*home) / "Downloads";
}

namespace {

// The suggestion reduced as download_file_name says, at its full length.
std::string plain_name(std::string_view suggested) {
    auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name.empty() ? "download" : name;
}

}  // namespace

std::string download_file_name(std::string_view suggested) { return fitted_name(plain_name(suggested), ""); }

Result<std::filesystem::path> reserve_download(const std::filesystem::path& folder, std::string_view suggested) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return err(folder.string() + ": " + ec.message());
    // Every numbered form is cut from the whole name, so that all of them
    // keep the same extension.
    const std::string name = plain_name(suggested);
    for (int n = 0; n < 10000; ++n) {
        auto path = folder / fitted_name(name, n == 0 ? std::string() : " (" + std::to_string(n) + ")");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return err(path.string() + ": " + std::strerror(errno));
    }
    return err(folder.string() + ": kein freier Dateiname für " + name);
}

Result<std::filesystem::path> reserve_in_download_folder(std::string_view suggested) {
    auto folder = download_folder();
    if (!folder.ok()) return std::move(folder).take_error();
    return reserve_download(*folder, suggested);
}

bool is_page_blob(std::string_view uri, std::string_view scheme) {
    constexpr std::string_view blob = "blob:";
    return uri.starts_with(blob) && is_page_uri(uri.substr(blob.size()), scheme);
}

bool download_allowed(std::string_view page_uri, std::string_view download_uri, std::string_view scheme) {
    return is_page_uri(page_uri, scheme) && is_page_blob(download_uri, scheme);
}

// The shell sits below the program's log helpers, so it writes its lines
// in the same form itself: one line, flushed at once.
namespace {
void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}
}  // namespace

void log_download_saved(const std::filesystem::path& path) { line("📥 Download gespeichert: " + path.string()); }

void log_download_failed(std::string_view reason) { line("⚠️ Download fehlgeschlagen: " + std::string(reason)); }

void log_download_refused(std::string_view uri) { line("⚠️ Download abgewiesen: " + std::string(uri)); }

}  // namespace pallwick::shell
