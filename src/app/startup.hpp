#pragma once
// The road from the program's entry to the shell's event loop and back out.
#include "app/lock_file.hpp"
#include "lib/commands.hpp"
#include "shell/app.hpp"

#include <filesystem>
#include <string_view>

namespace pallwick::startup {

// The program: environment defaults, the shell, the states, the
// dispatcher, the setup step and the loop. Returns only to end the process.
int main_entry();

// Sets the web-view variables to "1" where they are absent; a present value,
// even an empty one, stays.
void prepare_environment();

// ClaudeState, GuardRails, HookManager and IdeConnector, in this order.
void register_states(shell::App& app);

// Every area's commands.
void register_all_commands(CommandTable& table);

// At exit: ends the outside servers the areas started for the user (the
// virtual display), which must not outlive the program.
void end_started_programs();

// The setup step, run on the main thread once "main" exists.
Result<void> setup_app(shell::App& app, const std::filesystem::path& lock_path = kLockPath);

// Only the exit event is acted on: the lock file goes.
void on_run_event(shell::App& app, shell::RunEvent event, const std::filesystem::path& lock_path = kLockPath);

// Tray handlers.
Result<void> setup_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, std::string_view item_id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// The web-view permission rule: only our own pages, only the microphone.
bool on_permission_request(const shell::PermissionRequest& request);
void connect_permission_handler(shell::App& app);

// Ends start-up at once: the message on standard error, a failure status,
// no exit event.
[[noreturn]] void fatal(std::string_view message);

// The same once the display is up: the message also in a modal dialog,
// and the process ends when the user closes it.
[[noreturn]] void fail_start(shell::App& app, std::string_view message);

}  // namespace pallwick::startup
