#pragma once
// Files the page saves through a download (an export it builds itself, as a
// blob, and hands to the web view with a link). The web-view side lives in
// the GTK form; what it decides is here, so that it is tested without a
// display:
//   - only our own page may start a download, and only of a blob it made;
//   - it goes to the user's download folder (XDG, else ~/Downloads);
//   - it never replaces a file: a taken name gets " (1)", " (2)" ...
//   - where each download went, or why it failed, is logged.
#include <pallwick/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace pallwick::shell {

// The XDG download folder from "user-dirs.dirs" in the config folder
// ($XDG_CONFIG_HOME, else ~/.config), else "Downloads" in HOME.
Result<std::filesystem::path> download_folder();

// The page's suggested name reduced to a plain file name: no folders, no
// control characters, no leading dots or blanks; "download" when nothing
// is left. A name over 255 bytes is shortened before its extension.
std::string download_file_name(std::string_view suggested);

// Creates the folder if needed and a new, empty file in it for the
// download, under the name or the first free numbered variant; the file is
// created exclusively, so an existing file (or link) is never written
// through.
Result<std::filesystem::path> reserve_download(const std::filesystem::path& folder, std::string_view suggested);

// reserve_download() in download_folder().
Result<std::filesystem::path> reserve_in_download_folder(std::string_view suggested);

// A download may start only while the view shows our page, and only of an
// object address our page made ("blob:<scheme>://localhost/...").
bool download_allowed(std::string_view page_uri, std::string_view download_uri, std::string_view scheme);

// True for an object address made by our page, whatever starts it.
bool is_page_blob(std::string_view uri, std::string_view scheme);

void log_download_saved(const std::filesystem::path& path);
void log_download_failed(std::string_view reason);
void log_download_refused(std::string_view uri);

}  // namespace pallwick::shell
