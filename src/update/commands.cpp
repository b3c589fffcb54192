#include "update/commands.hpp"

#include "update/version.hpp"

namespace pallwick::update {

void register_update_commands(CommandTable& table) {
    table.add_sync("get_current_version", [](Ctx&) -> CmdResult { return Json(std::string(kBuildTag)); });
}

}  // namespace pallwick::update
