#pragma once
// Where updates come from and what they replace. The registry is configured
// by the environment alone; there are no built-in accounts or addresses.
#include <pallwick/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pallwick::update {

struct Registry {
    std::string base;     // "https://host[:port]", no path, no trailing slash
    std::string owner;
    std::string package;  // "pallwick" unless configured
    std::string user;
    std::string token;    // never logged, shown or put into a URL

    // "{base}/api/packages/{owner}/generic/{package}/latest/"
    std::string release_folder() const;
    // The release folder followed by a manifest file name, unchanged.
    std::string file_url(const std::string& name) const;
    bool has_token() const { return !token.empty(); }
};

// Reads PALLWICK_UPDATE_URL, _OWNER, _PACKAGE, _USER and _TOKEN (or
// _TOKEN_FILE, a file only its owner may read). The error says in German
// what is missing or wrong; it never contains the token.
Result<Registry> registry_from_env();

// Whether `url` is a file in the registry's release folder: same scheme,
// host and port as the base URL and a path directly inside the folder. The
// error says why not.
Result<void> check_release_url(const Registry& registry, const std::string& url);

// How this program was installed, which decides what the check offers, what
// the installation replaces and whether a bundle belongs to it.
enum class ModeKind { AppImage, NixWrapper, None };

struct Mode {
    ModeKind kind = ModeKind::None;
    std::filesystem::path target;  // the program file an installation replaces
    std::string label;             // "AppImage" or "Nix-Wrapper-Binary"
};

// APPIMAGE first (any valid text, also an empty one), then the Nix wrapper
// (PALLWICK_NIX_WRAPPER exactly "1" and PALLWICK_BIN set), else none. Read
// afresh at every call.
Mode current_mode();

// The wrapper flag alone: exactly the one-character text "1".
bool nix_wrapper_flag();

// Tells which modes are supported; the answer for a program in mode none.
inline constexpr const char* kNoModeText =
    "Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n"
    "Für Dev-Builds: `git pull` und manuell neu bauen.\n"
    "Für Nix-System: `pallwick-install` nach dem Build ausführen.";

}  // namespace pallwick::update
