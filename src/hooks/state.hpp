#pragma once
// The hook registry and its bounded execution log, memory only.
#include "lib/commands.hpp"
#include "shell/app.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pallwick::hooks {

struct Hook {
    std::string name;
    std::string event;
    bool enabled = true;
    std::string description;
};

struct HookExecution {
    std::string timestamp;  // UTC
    std::string event;
    std::string hook_name;
    std::uint64_t duration_ms = 0;
    bool success = true;
    std::string summary;
};

struct HookManager {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<Hook>> hooks_by_event;
    std::deque<HookExecution> executions;  // oldest first
    std::size_t max_executions = 500;

    // The five built-in hooks, all enabled, and an empty log.
    static std::shared_ptr<HookManager> with_builtin_hooks();
};

// For commands: a manager that was never registered fails the call.
Result<std::shared_ptr<HookManager>> hook_manager_state(const Ctx& ctx);

}  // namespace pallwick::hooks
