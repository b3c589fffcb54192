/*
 * Lets the page fire a hook event, read the execution log, switch a hook and list them all. The
 * handlers take no lock themselves; they go through the shared HookManager, whose methods lock and
 * return copies. Firing checks the event name, logs the hooks and only then announces them to the
 * page.
 */
#include "hooks/commands.hpp"

#include "hooks/state.hpp"
#include "lib/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pallwick::hooks {

namespace {

constexpr std::uint64_t kDefaultExecutionLimit = 100;

CmdResult fire_hook(Ctx& ctx, std::string event, std::string summary) {
    // HookManager::fire answers an unknown event with an empty list, so the name is tested here to
    // tell a mistake from an event without enabled hooks.
    const HookEventName* known = find_hook_event(event);
    if (!known) return err("Unbekanntes Hook-Event: " + text::quote_preview(event));
    auto fired = ctx.app.state<HookManager>()->fire(event, summary);

    // Sent after the lock is released; a window that cannot be reached
    // does not undo the firing.
    Json names = fired;
    // Announced even when no hook fired, as with ContextFailure, which has no built-in hook.
    Json announced = Json::object();
    announced["event"] = event;
    announced["hooks"] = names;
    announced["summary"] = summary;
    (void)ctx.app.emit("hook-fired", std::move(announced));
    if (!known->page_event.empty()) {
        Json own = Json::object();
        own["hooks"] = names;
        own["payload"] = summary;
        (void)ctx.app.emit(known->page_event, std::move(own));
    }
    return names;
}

}  // namespace

void register_hooks_commands(CommandTable& table) {
    table.add("fire_hook", fire_hook, "event", "summary");

    table.add(
        "get_hook_executions",
        [](Ctx& ctx, std::optional<std::uint64_t> limit) -> CmdResult {
            // Only a missing limit becomes 100; an explicit 0 stays 0 and gives no records.
            return json_list(ctx.app.state<HookManager>()->recent_executions(limit.value_or(kDefaultExecutionLimit)));
        },
        "limit");

    table.add(
        "set_hook_enabled",
        [](Ctx& ctx, std::string event, std::string hook_name, bool enabled) -> CmdResult {
            return Json(ctx.app.state<HookManager>()->set_enabled(event, hook_name, enabled));
        },
        "event", "hookName", "enabled");

    table.add("list_hooks", [](Ctx& ctx) -> CmdResult { return json_list(ctx.app.state<HookManager>()->all_hooks()); });
}

}  // namespace pallwick::hooks
