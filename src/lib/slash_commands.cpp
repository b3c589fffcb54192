/*
 * Builds the chat's list of slash commands and answers it as JSON. A fixed table comes first, then
 * each_entry walks two folders under HOME, and file_description supplies a line of text for each
 * file taken from them. Paths stay raw for opening files, while the names and paths put into the
 * list pass through utf8_lossy, since file names need not be UTF-8. No state is kept between
 * calls.
 */
#include "lib/slash_commands.hpp"
#include "lib/records.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace pallwick::slash {

namespace fs = std::filesystem;

namespace {

std::vector<SlashCommand> builtins() {
    const std::pair<const char*, const char*> table[] = {
        {"help", "Hilfe und verfügbare Commands anzeigen"},
        {"clear", "Chat-Verlauf leeren"},
        {"compact", "Konversation kompaktieren (Token sparen)"},
        {"model", "KI-Modell wechseln (Sonnet/Opus/Haiku)"},
        {"cost", "Aktuelle Token-Kosten anzeigen"},
        {"doctor", "System-Diagnose und Health-Check"},
        {"review", "Code-Review für aktuelles Projekt"},
    };
    std::vector<SlashCommand> out;
    for (const auto& [name, desc] : table) out.push_back({name, desc, "builtin", "builtin"});
    return out;
}

// Calls fn(name) for each entry of a folder in the file system's order; a
// folder that is missing, is no folder or cannot be listed gives nothing.
void each_entry(const fs::path& dir, const std::function<void(const std::string&)>& fn) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        fn(name);
    }
    closedir(d);
}

// The stem of a name whose extension is exactly "md" (the dot not first).
std::optional<std::string> md_stem(const std::string& name) {
    // Only the last dot counts: "a.b.md" gives "a.b", while ".md" and "x.MD" give nothing.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (name.compare(dot + 1, std::string::npos, "md") != 0) return std::nullopt;
    return name.substr(0, dot);
}

// Whole file as text; only regular files, so that a FIFO or device named
// like a command file cannot stall the main thread.
std::optional<std::string> read_regular_file(const std::string& path) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting. The
    // type is then checked on the open descriptor, so it belongs to the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing yet and is simply repeated.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

int category_rank(const std::string& c) {
    if (c == "builtin") return 0;
    if (c == "custom") return 1;
    return 2;
}

}  // namespace

Json to_json(const SlashCommand& c) {
    return records::write(records::field("name", c.name), records::field("description", c.description),
                          records::field("category", c.category), records::field("source", c.source));
}

std::string file_description(const std::string& path) {
    auto data = read_regular_file(path);
    if (!data || !text::valid_utf8(*data)) return "Datei nicht lesbar";
    const std::string& s = *data;
    // Goes line by line up to the first one that is not blank: "\n\n## Deploy app\nmore" gives
    // "Deploy app". An empty file, or one of blank lines only, falls through to the text at the
    // end.
    for (std::size_t pos = 0;;) {
        auto nl = s.find('\n', pos);
        std::size_t end = nl == std::string::npos ? s.size() : nl;
        std::string_view line = text::trim(std::string_view(s).substr(pos, end - pos));
        if (!line.empty()) {
            // For a line of "#" alone find_first_not_of answers npos, and remove_prefix past the
            // end is undefined, hence the min. Such a line gives an empty description; the search
            // does not go on to the next one.
            line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
            return std::string(text::trim(line));
        }
        // Checked only after the line was looked at, so a last line without a newline still
        // counts.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return "Keine Beschreibung";
}

std::vector<SlashCommand> list_slash_commands() {
    auto out = builtins();
    const char* home_env = std::getenv("HOME");
    // This return comes before the sort, which is why the built-ins then keep the order of their
    // table.
    if (!home_env || !text::valid_utf8(home_env)) {
        log::err("⚠️ HOME-Umgebungsvariable nicht gesetzt");
        return out;
    }
    fs::path claude = fs::path(home_env) / ".claude";

    fs::path commands = claude / "commands";
    each_entry(commands, [&](const std::string& name) {
        auto stem = md_stem(name);
        if (!stem) return;
        std::string path = (commands / name).string();
        // An entry that cannot be read stays in the list, with the error text of file_description
        // as its description.
        out.push_back({text::utf8_lossy(*stem), file_description(path), "custom", text::utf8_lossy(path)});
    });

    fs::path skills = claude / "skills";
    each_entry(skills, [&](const std::string& name) {
        std::error_code ec;
        fs::path folder = skills / name;
        // is_directory follows symbolic links, so a linked skill folder counts too. Errors land in
        // ec and the entry is passed over, without an exception.
        if (!fs::is_directory(folder, ec)) return;
        fs::path skill = folder / "SKILL.md";
        if (!fs::exists(skill, ec)) return;
        out.push_back({text::utf8_lossy(name), file_description(skill.string()), "skill",
                       text::utf8_lossy(skill.string())});
    });

    // Names compare byte by byte, so "Zeta" comes before "alpha"; entries equal in category and
    // name stay in the order they were found.
    std::stable_sort(out.begin(), out.end(), [](const SlashCommand& a, const SlashCommand& b) {
        int ra = category_rank(a.category), rb = category_rank(b.category);
        if (ra != rb) return ra < rb;
        return a.name < b.name;
    });
    return out;
}

void register_slash_commands(CommandTable& table) {
    table.add_sync("get_slash_commands", [](Ctx&) -> CmdResult {
        Json list = Json::array();
        for (const auto& c : list_slash_commands()) list.push_back(to_json(c));
        return list;
    });
}

}  // namespace pallwick::slash
