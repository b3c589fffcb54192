#pragma once
// Reading the application configuration (config/pallwick.conf.json) and the
// access-rule files (config/capabilities/*.json). Both are compiled into the
// program; this only turns their text into an AppConfig.
#include "gtk_app.hpp"

#include <pallwick/result.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace pallwick::shell {

// `icon_rgba` holds the pixels of the file that "bundle.windowIcon" names.
Result<AppConfig> parse_config(std::string_view app_json, std::span<const std::string_view> rule_jsons,
                               std::span<const std::uint8_t> icon_rgba);

}  // namespace pallwick::shell
