#include "hooks/state.hpp"

namespace pallwick::hooks {

std::shared_ptr<HookManager> HookManager::with_builtin_hooks() {
    auto m = std::make_shared<HookManager>();
    const Hook builtin[] = {
        {"load-sticky-context", "SessionStart", true, "Laedt Sticky-Context bei Session-Start"},
        {"inject-knowledge-hints", "PreToolUse", true, "Injiziert relevante KB-Eintraege vor Tool-Ausfuehrung"},
        {"save-failure-pattern", "PostToolUse", true, "Speichert Fehler-Pattern nach fehlgeschlagenen Tools"},
        {"extract-critical-context", "BeforeCompacting", true, "Extrahiert kritischen Kontext vor Compacting"},
        {"reinject-context", "AfterCompacting", true, "Injiziert Sticky+Project-Context nach Compacting"},
    };
    for (const auto& h : builtin) m->hooks_by_event[h.event].push_back(h);
    return m;
}

Result<std::shared_ptr<HookManager>> hook_manager_state(const Ctx& ctx) {
    auto s = ctx.app.try_state<HookManager>();
    if (!s) return err("state `HookManager` is not registered (argument `state` of command `" + ctx.command + "`)");
    return s;
}

}  // namespace pallwick::hooks
