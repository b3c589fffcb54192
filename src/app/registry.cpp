// The full command table: every area registers its own commands. An area
// that is not built yet contributes nothing, and its names fall through to
// "Command {} not found".
#include "app/startup.hpp"
#include "lib/slash_commands.hpp"

#if defined(PALLWICK_AREA_SESSION) && __has_include("session/commands.hpp")
#include "session/commands.hpp"
// Set when the area is switched on and its header is found. The function bodies below test this
// one macro, so an include and the calls that depend on it can't drift apart. A new area needs the
// same pair: a block here and a guarded call further down.
#define PW_WITH_SESSION 1
#endif
#if defined(PALLWICK_AREA_KNOWLEDGE) && __has_include("knowledge/commands.hpp")
#include "knowledge/commands.hpp"
#define PW_WITH_KNOWLEDGE 1
#endif
#if defined(PALLWICK_AREA_KNOWLEDGE) && __has_include("knowledge/kb_session.hpp")
#include "knowledge/kb_session.hpp"
// Shares the area switch with the block above but probes its own header, so the knowledge commands
// can be registered while these are still absent.
#define PW_WITH_KB_SESSION 1
#endif
#if defined(PALLWICK_AREA_MEMORY) && __has_include("memory/commands.hpp")
#include "memory/commands.hpp"
#define PW_WITH_MEMORY 1
#endif
#if defined(PALLWICK_AREA_CLAUDE) && __has_include("claude/commands.hpp")
#include "claude/commands.hpp"
#define PW_WITH_CLAUDE 1
#endif
#if defined(PALLWICK_AREA_HOOKS) && __has_include("hooks/commands.hpp")
#include "hooks/commands.hpp"
#define PW_WITH_HOOKS 1
#endif
#if defined(PALLWICK_AREA_CONTEXT) && __has_include("context/commands.hpp")
#include "context/commands.hpp"
#define PW_WITH_CONTEXT 1
#endif
#if defined(PALLWICK_AREA_GUARD) && __has_include("guard/commands.hpp")
#include "guard/commands.hpp"
#define PW_WITH_GUARD 1
#endif
#if defined(PALLWICK_AREA_AUDIT) && __has_include("audit/commands.hpp")
#include "audit/commands.hpp"
#define PW_WITH_AUDIT 1
#endif
#if defined(PALLWICK_AREA_IDE) && __has_include("ide/commands.hpp")
#include "ide/commands.hpp"
#define PW_WITH_IDE 1
#endif
#if defined(PALLWICK_AREA_PROGRAMS) && __has_include("programs/commands.hpp")
#include "programs/commands.hpp"
#include "programs/xvfb.hpp"
// The probe covers commands.hpp alone; xvfb.hpp is included on the strength of it and must exist
// beside it, or the build stops.
#define PW_WITH_PROGRAMS 1
#endif
#if defined(PALLWICK_AREA_VOICE) && __has_include("voice/commands.hpp")
#include "voice/commands.hpp"
#define PW_WITH_VOICE 1
#endif
#if defined(PALLWICK_AREA_TEACHING) && __has_include("teaching/commands.hpp")
#include "teaching/commands.hpp"
#define PW_WITH_TEACHING 1
#endif
#if defined(PALLWICK_AREA_CHAT_WINDOW) && __has_include("chat_window/commands.hpp")
#include "chat_window/commands.hpp"
#define PW_WITH_CHAT_WINDOW 1
#endif
#if defined(PALLWICK_AREA_UPDATE) && __has_include("update/commands.hpp")
#include "update/commands.hpp"
#define PW_WITH_UPDATE 1
#endif

namespace pallwick::startup {

// The names a build carries depend on the macros above, not on any check at run time. Callers hand
// in the table and may add their own commands afterwards, as the test program does.
void register_all_commands(CommandTable& table) {
    // Has no guard, so the slash commands are present even in a build with no area switched on.
    slash::register_slash_commands(table);
#ifdef PW_WITH_SESSION
    session::register_session_commands(table);
#endif
#ifdef PW_WITH_KNOWLEDGE
    knowledge::register_knowledge_commands(table);
#endif
#ifdef PW_WITH_KB_SESSION
    knowledge::register_kb_session_commands(table);
#endif
#ifdef PW_WITH_MEMORY
    memory::register_memory_commands(table);
#endif
#ifdef PW_WITH_CLAUDE
    claude::register_claude_commands(table);
#endif
#ifdef PW_WITH_HOOKS
    hooks::register_hooks_commands(table);
#endif
#ifdef PW_WITH_CONTEXT
    context::register_context_commands(table);
#endif
#ifdef PW_WITH_GUARD
    guard::register_guard_commands(table);
#endif
#ifdef PW_WITH_AUDIT
    audit::register_audit_commands(table);
#endif
#ifdef PW_WITH_IDE
    ide::register_ide_commands(table);
#endif
#ifdef PW_WITH_PROGRAMS
    programs::register_programs_commands(table);
#endif
#ifdef PW_WITH_VOICE
    voice::register_voice_commands(table);
#endif
#ifdef PW_WITH_TEACHING
    teaching::register_teaching_commands(table);
#endif
#ifdef PW_WITH_CHAT_WINDOW
    chat_window::register_chat_window_commands(table);
#endif
#ifdef PW_WITH_UPDATE
    // The update area gets the lock's path and a callback that removes it. Both use the default
    // path, so a different path passed to setup_app does not reach this place; change the two
    // together.
    update::register_update_commands(table, update::program_options(kLockPath, [] { remove_lock_file(); }));
#endif
}

// Runs on the exit event, before the lock file is removed. Without the programs area the body is
// empty, which spares the caller a preprocessor test of its own.
void end_started_programs() {
#ifdef PW_WITH_PROGRAMS
    programs::stop_started_servers();
#endif
}

}  // namespace pallwick::startup
