/*
 * Registers the commands through which the pages choose a model and an agent mode, list the
 * running agents and stop them. A choice goes through forward_choice into the settings store, then
 * to a bridge that is started if needed. The getters answer from the store and need no bridge.
 * Agent status and turns live in the shared ClaudeState, so code here takes its mutex or leaves
 * that to send_to_bridge.
 */
#include "claude/commands.hpp"
#include "lib/records.hpp"

#include "claude/bridge.hpp"
#include "claude/settings.hpp"
#include "claude/state.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace pallwick::claude {

namespace {

// The modes set_agent_mode accepts, in the order its error message lists them.
constexpr std::array<std::string_view, 4> kAgentModes{"solo", "handlanger", "experten", "auto"};

struct ModelInfo {
    std::string_view id;
    std::string_view name;
    std::string_view description;

    Json to_json() const {
        return records::write(records::field("id", id), records::field("name", name),
                              records::field("description", description));
    }
};

constexpr std::array<ModelInfo, 3> kModels{{
    {"haiku", "Claude Haiku", "Schnell & günstig"},
    {"sonnet", "Claude Sonnet", "Ausgewogen"},
    {"opus", "Claude Opus", "Leistungsstark"},
}};

// set_model and set_agent_mode: the choice is stored first and stays stored
// even when the bridge cannot be reached.
CmdResult forward_choice(Host& app, std::string_view key, std::string_view request, const std::string& value) {
    settings::store(app, key, value);
    // The 200 ms pass only when this call started the bridge; one already running gets the request
    // at once. A failed start returns here, before send_to_bridge can remember the value for later
    // bridges.
    PW_TRY(ensure_bridge_settled(app, std::chrono::milliseconds(200)));
    auto sent = send_to_bridge(app, request, value);
    if (!sent.ok()) return std::move(sent).take_error();
    return Json(value);
}

// The separator goes in only once something is written, so the result is "solo, handlanger,
// experten, auto" with no comma at either end.
std::string mode_list() {
    std::string out;
    for (auto m : kAgentModes) {
        if (!out.empty()) out += ", ";
        out += m;
    }
    return out;
}

}  // namespace

void register_claude_commands(CommandTable& table) {
    table.add("get_available_models", [](Ctx&) -> CmdResult {
        Json models = Json::array();
        for (const auto& m : kModels) models.push_back(m.to_json());
        return models;
    });

    table.add("get_current_model", [](Ctx& c) -> CmdResult {
        // "opus" stands in only when the store yields no value; a stored id is returned without a
        // look at kModels.
        return Json(settings::read(c.app, settings::kModel).value_or("opus"));
    });

    table.add(
        "set_model",
        [](Ctx& c, std::string model) -> CmdResult {
            log::out("🔄 Modell wechseln zu: {}", text::quote_preview(model));
            return forward_choice(c.app, settings::kModel, "set-model", model);
        },
        "model");

    table.add("get_agent_mode", [](Ctx& c) -> CmdResult {
        return Json(settings::read(c.app, settings::kAgentMode).value_or("solo"));
    });

    table.add(
        "set_agent_mode",
        [](Ctx& c, std::string mode) -> CmdResult {
            // The comparison is exact, so "Solo" is refused, and refused before anything is stored
            // or sent.
            if (std::find(kAgentModes.begin(), kAgentModes.end(), mode) == kAgentModes.end())
                return err("Ungültiger Modus: " + text::quote_preview(mode) + ". Verfügbar: " + mode_list());
            log::out("🔄 Agent-Modus wechseln zu: {}", mode);
            return forward_choice(c.app, settings::kAgentMode, "set-mode", mode);
        },
        "mode");

    table.add("get_agent_status", [](Ctx& c) -> CmdResult {
        auto state = claude_state(c.app);
        std::vector<AgentInfo> agents;
        {
            // The list is copied under the lock and turned into JSON after it is released, which
            // keeps the hold short for the other users of the state.
            std::lock_guard lock(state->mutex);
            agents = state->running_agents;
        }
        return json_list(agents);
    });

    table.add("stop_all_agents", [](Ctx& c) -> CmdResult {
        log::out("⏹️ STOPP: Alle Agents werden gestoppt");
        // Never starts a bridge; without one (or with an ended one) the
        // request is dropped and the page still hears the stop.
        (void)send_to_bridge(c.app, "stop", "");
        // Unlike the dropped request above, a failed emit is reported to the caller as the
        // command's error.
        PW_TRY(c.app.emit("agents-stopped", std::nullopt));
        return Json(nullptr);
    });
}

}  // namespace pallwick::claude
