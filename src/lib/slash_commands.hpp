#pragma once
// The slash commands offered by the chat: the built-in ones, then the
// user's command files and skills from ~/.claude. Read afresh at every call.
#include "lib/commands.hpp"

#include <pallwick/json.hpp>

#include <string>
#include <vector>

namespace pallwick::slash {

struct SlashCommand {
    std::string name;
    std::string description;
    std::string category;  // "builtin", "custom" or "skill"
    std::string source;    // "builtin" or the file's path
};

Json to_json(const SlashCommand& c);

// Built-ins, command files and skills, sorted by category and name; with
// HOME unset only the built-ins, in their own order.
std::vector<SlashCommand> list_slash_commands();

// The first non-blank line without its leading "#" characters.
std::string file_description(const std::string& path);

void register_slash_commands(CommandTable& table);

}  // namespace pallwick::slash
