/*
 * Reads the update settings from the environment and decides which addresses belong to the
 * configured registry. The registry is built from a checked base address, owner and package, with
 * an optional user and token; its release folder is the prefix for file addresses and the
 * yardstick for addresses handed in from outside. Both sides of that comparison go through the
 * same URL parser, so they are normalised alike. The install mode is read from the environment
 * too, afresh on each call.
 */
#include "update/config.hpp"

#include "lib/env.hpp"
#include "lib/text.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace pallwick::update {

namespace {

// Unset and invalid UTF-8 look the same to the caller. A variable set to nothing comes back as an
// empty string, so callers that need a value test for that themselves.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct UrlParts {
    std::string scheme, host, port, path, decoded_path;
    bool has_query = false, has_fragment = false, has_user = false;
};

// libcurl allocates the text, so it is copied and released with curl_free; a part the URL does not
// have gives nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::optional<UrlParts> parse(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts p;
    p.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    p.host = part(u.get(), CURLUPART_HOST).value_or("");
    p.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    p.path = part(u.get(), CURLUPART_PATH).value_or("/");
    p.decoded_path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or(p.path);
    p.has_query = part(u.get(), CURLUPART_QUERY).has_value();
    p.has_fragment = part(u.get(), CURLUPART_FRAGMENT).has_value();
    p.has_user = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    return p;
}

// ASCII only and independent of the locale; used for schemes and hosts, where case does not
// matter.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A path segment from the configuration: nothing that could leave its place.
bool plain_segment(const std::string& s) {
    // '?' and '#' would end the path early, '%' could spell a slash as %2F, and ".." would climb
    // out of the folder.
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/?#%\\") == std::string::npos;
}

Result<std::string> read_token_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return err("Token-Datei " + path + " nicht lesbar: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return err("Token-Datei " + path + " ist keine regulaere Datei");
    // The mask covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes. The file must also belong to the effective user.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return err("Token-Datei " + path + " darf nur für ihren Besitzer lesbar sein (chmod 600)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("Token-Datei " + path + " nicht lesbar");
    std::stringstream ss;
    ss << in.rdbuf();
    // Line ends at the end of the file are dropped, so a token saved by an editor works; other
    // characters stay as they are.
    std::string token = ss.str();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

}  // namespace

std::string Registry::release_folder() const {
    return base + "/api/packages/" + owner + "/generic/" + package + "/latest/";
}

std::string Registry::file_url(const std::string& name) const { return release_folder() + name; }

Result<Registry> registry_from_env() {
    Registry r;
    auto base = env_text("PALLWICK_UPDATE_URL");
    if (!base || base->empty()) return err("Update-Registry nicht konfiguriert (PALLWICK_UPDATE_URL fehlt)");
    auto p = parse(*base);
    if (!p || lower(p->scheme) != "https")
        return err("PALLWICK_UPDATE_URL muss eine https-Adresse sein");
    // The parser reports "/" for an address without a path, so anything else means the setting has
    // a path of its own.
    if (p->path != "/" || p->has_query || p->has_fragment || p->has_user || p->host.empty())
        return err("PALLWICK_UPDATE_URL darf nur Schema, Host und Port enthalten");
    r.base = *base;
    // release_folder() adds its own slash after the base, so one at the end would be doubled.
    if (r.base.back() == '/') r.base.pop_back();

    r.owner = env_text("PALLWICK_UPDATE_OWNER").value_or("");
    if (r.owner.empty()) return err("Update-Registry nicht konfiguriert (PALLWICK_UPDATE_OWNER fehlt)");
    r.package = env::get_or("PALLWICK_UPDATE_PACKAGE", "pallwick");
    if (!plain_segment(r.owner) || !plain_segment(r.package))
        return err("PALLWICK_UPDATE_OWNER und PALLWICK_UPDATE_PACKAGE müssen einfache Pfadteile sein");

    // User and token are optional. A token in the environment wins and the file is then not
    // opened; a named file that cannot be used fails the whole configuration instead of going on
    // without a token.
    r.user = env_text("PALLWICK_UPDATE_USER").value_or("");
    if (auto token = env_text("PALLWICK_UPDATE_TOKEN"); token && !token->empty()) {
        r.token = *token;
    } else if (auto file = env_text("PALLWICK_UPDATE_TOKEN_FILE"); file && !file->empty()) {
        auto t = read_token_file(*file);
        if (!t.ok()) return std::move(t).take_error();
        r.token = std::move(t).value();
    }
    return r;
}

Result<void> check_release_url(const Registry& registry, const std::string& url) {
    auto want = parse(registry.release_folder());
    auto got = parse(url);
    if (!want) return err("Update-Registry-Adresse ungültig");
    if (!got) return err("ungültige Adresse");
    if (lower(got->scheme) != "https") return err("nur https-Adressen sind erlaubt");
    if (lower(got->host) != lower(want->host) || got->port != want->port)
        return err("Adresse gehört nicht zur Update-Registry (" + got->host + ")");
    if (got->has_user) return err("Adresse mit Zugangsdaten ist nicht erlaubt");
    const std::string& folder = want->path;
    // The path must start with the release folder, and what follows must be a single name:
    // "latest/a.tar.gz" passes, "latest/x/a.tar.gz" does not.
    auto inside = [&](const std::string& path) {
        if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
        std::string rest = path.substr(folder.size());
        return rest.find('/') == std::string::npos && rest != "." && rest != "..";
    };
    // Both spellings are tested, since "..%2Fx" has no slash as written but decodes to "../x".
    if (!inside(got->path) || !inside(got->decoded_path))
        return err("Adresse liegt nicht im Release-Ordner der Update-Registry");
    return ok();
}

bool nix_wrapper_flag() {
    auto v = env_text("PALLWICK_NIX_WRAPPER");
    return v && *v == "1";
}

// A set APPIMAGE wins over the wrapper variables. The wrapper flag must be exactly "1" and needs
// PALLWICK_BIN as well; otherwise the default mode is returned.
Mode current_mode() {
    if (auto appimage = env_text("APPIMAGE")) return Mode{ModeKind::AppImage, *appimage, "AppImage"};
    if (nix_wrapper_flag())
        if (auto bin = env_text("PALLWICK_BIN")) return Mode{ModeKind::NixWrapper, *bin, "Nix-Wrapper-Binary"};
    return Mode{};
}

}  // namespace pallwick::update
