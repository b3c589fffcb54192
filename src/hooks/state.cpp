/*
 * Keeps the hooks grouped by event, together with a log of their firings. Firing walks the event's
 * list and logs the enabled hooks; switching a hook changes the flag that the next firing reads.
 * Both lists are handed out as copies, so callers can use them after the mutex is released.
 */
#include "hooks/state.hpp"
#include "lib/records.hpp"

#include "lib/time.hpp"

#include <algorithm>
#include <utility>

namespace pallwick::hooks {

const HookEventName* find_hook_event(std::string_view name) {
    auto it = std::find_if(kHookEvents.begin(), kHookEvents.end(), [&](const auto& e) { return e.name == name; });
    // The pointer leads into a constant table and stays valid for the whole run; null means the
    // name is unknown.
    return it == kHookEvents.end() ? nullptr : &*it;
}

Json Hook::to_json() const {
    return records::write(records::field("name", name), records::field("event", event),
                          records::field("enabled", enabled), records::field("description", description));
}

Json HookExecution::to_json() const {
    return records::write(records::field("timestamp", timestamp), records::field("event", event),
                          records::field("hook_name", hook_name), records::field("duration_ms", duration_ms),
                          records::field("success", success), records::field("summary", summary));
}

std::shared_ptr<HookManager> HookManager::with_builtin_hooks() {
    auto m = std::make_shared<HookManager>();
    const Hook builtin[] = {
        {"load-sticky-context", "SessionStart", true, "Laedt Sticky-Context bei Session-Start"},
        {"inject-knowledge-hints", "PreToolUse", true, "Injiziert relevante KB-Eintraege vor Tool-Ausfuehrung"},
        {"save-failure-pattern", "PostToolUse", true, "Speichert Fehler-Pattern nach fehlgeschlagenen Tools"},
        {"extract-critical-context", "BeforeCompacting", true, "Extrahiert kritischen Kontext vor Compacting"},
        {"reinject-context", "AfterCompacting", true, "Injiziert Sticky+Project-Context nach Compacting"},
    };
    // The key comes from the hook's own event, so the two cannot disagree. No lock is needed,
    // since nobody else has the manager yet.
    for (const auto& h : builtin) m->hooks_by_event[h.event].push_back(h);
    return m;
}

void HookManager::append(HookExecution record) {
    // Added first and trimmed after: with the limit at 500, the 501st record pushes out the
    // oldest.
    executions.push_back(std::move(record));
    while (executions.size() > max_executions) executions.pop_front();
}

std::vector<std::string> HookManager::fire(const std::string& event, const std::string& summary) {
    std::lock_guard lock(mutex);
    std::vector<std::string> fired;
    // find, unlike operator[], does not create an empty list for an unknown event.
    auto it = hooks_by_event.find(event);
    if (it == hooks_by_event.end()) return fired;
    for (const auto& hook : it->second) {
        if (!hook.enabled) continue;
        fired.push_back(hook.name);
        // The 0 and true are fixed values, as no hook is run or timed here.
        append(HookExecution{timefmt::now_utc(), event, hook.name, 0, true, summary});
    }
    return fired;
}

std::vector<HookExecution> HookManager::recent_executions(std::uint64_t limit) {
    std::lock_guard lock(mutex);
    // Capping the limit keeps the start from falling before the first record: 30 records and a
    // limit of 100 give n = 30, so all are returned. The comparison is made in 64 bits, before the
    // cast could cut a huge limit short.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, executions.size()));
    return {executions.end() - static_cast<std::ptrdiff_t>(n), executions.end()};
}

bool HookManager::set_enabled(const std::string& event, const std::string& hook_name, bool enabled) {
    std::lock_guard lock(mutex);
    auto list = hooks_by_event.find(event);
    if (list == hooks_by_event.end()) return false;
    auto hook = std::find_if(list->second.begin(), list->second.end(),
                             [&](const Hook& h) { return h.name == hook_name; });
    if (hook == list->second.end()) return false;
    hook->enabled = enabled;
    // True means the hook was found, even if it already had this setting.
    return true;
}

std::vector<Hook> HookManager::all_hooks() {
    std::lock_guard lock(mutex);
    std::vector<Hook> out;
    // The map is unordered, so the order of the events is unspecified.
    for (const auto& [event, list] : hooks_by_event) out.insert(out.end(), list.begin(), list.end());
    return out;
}

}  // namespace pallwick::hooks
