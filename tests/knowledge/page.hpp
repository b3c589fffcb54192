#pragma once
// The knowledge commands behind a display-free shell, called as the page
// calls them.
#include "knowledge/commands.hpp"
#include "shell/headless_app.hpp"

namespace pallwick::knowledge {

struct KnowledgePage {
    KnowledgePage() {
        register_knowledge_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }
    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return app.invoke(command, args);
    }

    CommandTable table;
    shell::HeadlessApp app;
};

}  // namespace pallwick::knowledge
