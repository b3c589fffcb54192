/*
 * Talks to D-Bus by running dbus-send and reading its output. dbus_list_services asks the bus for
 * its names and has parse_service_names pick them out of the printed reply. dbus_call checks
 * service, path and method with valid_name before it starts anything, then reports the outcome of
 * the run as JSON. playwright_info runs no program and returns a fixed text.
 */
#include "programs/dbus.hpp"

#include "lib/process.hpp"
#include "lib/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace pallwick::programs {

namespace {

// Run with an empty input, both outputs read into memory.
const process::RunOptions kCaptured{.out = process::Stream::Pipe, .err = process::Stream::Pipe};

std::string bus_flag(bool session) { return session ? "--session" : "--system"; }

// Letters and digits in the Unicode sense, plus the name's own extras. A
// leading "-" is refused too: dbus-send would read the name as an option.
bool valid_name(const std::string& name, std::string_view extras) {
    if (!name.empty() && name.front() == '-') return false;
    std::int32_t i = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i past one code point and gives a negative value for malformed UTF-8,
        // which refuses the whole name.
        if (c < 0) return false;
        // The bound matters because the cast keeps just the low byte: U+202E would shrink to 0x2E,
        // a ".", and pass.
        if (c < 0x80 && extras.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> parse_service_names(std::string_view reply) {
    std::vector<std::string> names;
    std::string_view rest = reply;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; an empty rest then ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        constexpr std::string_view opening = "string \"";
        // The opening has 8 characters, so a line needs at least 9; otherwise the opening quote
        // could also count as the closing one. The line string "org.a.B" yields org.a.B.
        if (line.size() < opening.size() + 1 || line.substr(0, opening.size()) != opening || line.back() != '"')
            continue;
        std::string name(line.substr(opening.size(), line.size() - opening.size() - 1));
        if (!name.empty() && name.front() == ':') continue;
        names.push_back(std::move(name));
    }
    // std::unique removes just neighbouring duplicates, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<std::vector<std::string>> dbus_list_services(bool session) {
    auto run = process::run({"dbus-send", "--print-reply", bus_flag(session), "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                            kCaptured);
    if (run.failure != process::Run::Failure::None) return err("dbus-send ListNames: " + run.error);
    // dbus-send ran but reported failure; its error output becomes the message.
    if (!run.exited_ok()) return err(text::utf8_lossy(run.err));
    return parse_service_names(text::utf8_lossy(run.out));
}

Result<Json> dbus_call(const std::string& service, const std::string& path, const std::string& method,
                       const std::vector<std::string>& args, bool session) {
    if (!valid_name(service, "-._")) return err("Ungültiger Service-Name");
    // The path is the one name that may contain "/".
    if (!valid_name(path, "-./_")) return err("Ungültiger D-Bus Pfad");
    if (!valid_name(method, "-._")) return err("Ungültiger Methodenname");
    // The order is fixed by dbus-send's command line: options, then path, then method, then the
    // message contents, which are appended below.
    std::vector<std::string> argv{"dbus-send", "--print-reply", bus_flag(session), "--dest=" + service, path, method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(argv, kCaptured);
    if (run.failure != process::Run::Failure::None) return err("dbus-send Fehler: " + run.error);
    Json out = Json::object();
    // Unlike in dbus_list_services, a failed exit is no error here: the caller gets success false
    // together with both outputs. An error is returned just when the run itself fails.
    out["success"] = run.exited_ok();
    out["stdout"] = text::utf8_lossy(run.out);
    out["stderr"] = text::utf8_lossy(run.err);
    out["exit_code"] = process::exit_code(run.wait_status);
    return out;
}

Json playwright_info() {
    Json out = Json::object();
    // A constant, not the result of a check.
    out["available"] = true;
    out["hint"] =
        "Playwright-Steuerung laeuft ueber den MCP-Server. Nutze die Tools "
        "mcp__plugin_playwright_playwright__browser_navigate, _click, _snapshot etc. im Chat. "
        "Für Dolibarr-Automation empfohlen: Session-Login via MCP-Playwright speichern.";
    return out;
}

}  // namespace pallwick::programs
