#pragma once
// D-Bus through the command-line client dbus-send, and the browser-control hint.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::programs {

// The well-known names in dbus-send's ListNames reply: sorted by bytes,
// without duplicates, unique names (":1.42") dropped.
std::vector<std::string> parse_service_names(std::string_view reply);

Result<std::vector<std::string>> dbus_list_services(bool session);

// {success, stdout, stderr, exit_code}.
Result<Json> dbus_call(const std::string& service, const std::string& path, const std::string& method,
                       const std::vector<std::string>& args, bool session);

Json playwright_info();

}  // namespace pallwick::programs
