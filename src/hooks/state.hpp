#pragma once
// The hook registry and its bounded execution log, memory only: built with
// the five built-in hooks at start, switches are not stored, and the log
// starts empty in every run. Firing performs nothing itself; it notes which
// enabled hooks belong to the event and logs one record per hook.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pallwick::hooks {

// The points at which hooks fire, with the page event of their own (empty
// for the two that have none).
struct HookEventName {
    std::string_view name;
    std::string_view page_event;
};
inline constexpr std::array<HookEventName, 7> kHookEvents{{
    {"SessionStart", "hook-session-start"},
    {"PreToolUse", "hook-pre-tool-use"},
    {"PostToolUse", "hook-post-tool-use"},
    {"BeforeCompacting", "hook-before-compacting"},
    {"AfterCompacting", "hook-after-compacting"},
    {"ContextFailure", ""},
    {"AgentStarted", ""},
}};

// The event of that exact name (case matters).
const HookEventName* find_hook_event(std::string_view name);

struct Hook {
    std::string name;
    std::string event;
    bool enabled = true;
    std::string description;

    Json to_json() const;
};

struct HookExecution {
    std::string timestamp;  // UTC
    std::string event;
    std::string hook_name;
    std::uint64_t duration_ms = 0;
    bool success = true;
    std::string summary;

    Json to_json() const;
};

struct HookManager {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<Hook>> hooks_by_event;
    std::deque<HookExecution> executions;  // oldest first
    std::size_t max_executions = 500;

    // The five built-in hooks, all enabled, and an empty log.
    static std::shared_ptr<HookManager> with_builtin_hooks();

    // The following take the lock themselves.

    // Logs one record per enabled hook of the event, in list order, and gives
    // their names. The event is not checked here.
    std::vector<std::string> fire(const std::string& event, const std::string& summary);
    // The newest `limit` records, oldest first.
    std::vector<HookExecution> recent_executions(std::uint64_t limit);
    // false when the event has no such hook; nothing changes then.
    bool set_enabled(const std::string& event, const std::string& hook_name, bool enabled);
    // Every hook; those of one event together, in list order.
    std::vector<Hook> all_hooks();

private:
    // With the lock held; drops the oldest record past the limit.
    void append(HookExecution record);
};

}  // namespace pallwick::hooks
