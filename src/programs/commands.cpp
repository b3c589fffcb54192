/*
 * Registers the display, D-Bus and browser-hint commands. The lambdas fill in defaults for missing
 * optional arguments, call the function that does the work and turn its result into JSON, with
 * json_of for the functions that can fail.
 */
#include "programs/commands.hpp"

#include "programs/dbus.hpp"
#include "programs/xvfb.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallwick::programs {

namespace {

// An error is passed on. A value that is already Json goes out as it is, a struct with to_json
// through that method, and other values, such as the screenshot's text or the list of service
// names, through Json's constructor.
template <class T>
CmdResult json_of(Result<T> r) {
    if (!r.ok()) return std::move(r).take_error();
    if constexpr (std::is_same_v<T, Json>)
        return std::move(r).value();
    else if constexpr (requires { r->to_json(); })
        return r->to_json();
    else
        return Json(std::move(r).value());
}

}  // namespace

void register_programs_commands(CommandTable& table) {
    table.add(
        "xvfb_start",
        [](Ctx&, std::optional<std::uint16_t> display_num, std::optional<std::string> resolution) -> CmdResult {
            // Without arguments the server is started on display :1 with the default resolution.
            return json_of(xvfb_start(display_num.value_or(1), resolution.value_or(kDefaultResolution)));
        },
        "displayNum", "resolution");
    // Stop and status return a plain XvfbStatus without an error case, so they need no json_of.
    table.add("xvfb_stop", [](Ctx&) -> CmdResult { return xvfb_stop().to_json(); });
    table.add("xvfb_status", [](Ctx&) -> CmdResult { return xvfb_status().to_json(); });
    table.add(
        "xvfb_screenshot",
        [](Ctx&, std::optional<std::uint16_t> display_num) -> CmdResult {
            return json_of(xvfb_screenshot(display_num.value_or(1)));
        },
        "displayNum");
    // A missing flag means the session bus, here and in dbus_call.
    table.add(
        "dbus_list_services",
        [](Ctx&, std::optional<bool> session) -> CmdResult { return json_of(dbus_list_services(session.value_or(true))); },
        "session");
    table.add(
        "dbus_call",
        [](Ctx&, std::string service, std::string path, std::string method,
           std::optional<std::vector<std::string>> args, std::optional<bool> session) -> CmdResult {
            return json_of(dbus_call(service, path, method, args.value_or(std::vector<std::string>{}),
                                     session.value_or(true)));
        },
        "service", "path", "method", "args", "session");
    table.add("playwright_info", [](Ctx&) -> CmdResult { return playwright_info(); });
}

}  // namespace pallwick::programs
