#pragma once
// What this system itself is built with, in the words its hint rules look
// for in commands and file paths. Kept in one place so that every rule that
// speaks of "our" shell, build tool, language or page framework uses the same
// words.
#include <string_view>

namespace pallwick::knowledge::stack {

inline constexpr std::string_view kShellFramework = "webkitgtk";
inline constexpr std::string_view kBuildTool = "cmake";
inline constexpr std::string_view kLanguage = "cpp";
inline constexpr std::string_view kSourceExtension = ".cpp";
inline constexpr std::string_view kPageScriptExtension = ".ts";
inline constexpr std::string_view kPageFramework = "svelte";
inline constexpr std::string_view kPageComponentExtension = ".svelte";

}  // namespace pallwick::knowledge::stack
