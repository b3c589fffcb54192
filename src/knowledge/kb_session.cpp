/*
 * Keeps the one hint session of the process beside its mutex and lets other code reach it only
 * through KbSessionLock. The reset and the status text each take that lock for their whole body,
 * and the two commands just call them.
 */
#include "knowledge/kb_session.hpp"

#include "lib/log.hpp"

namespace pallwick::knowledge {

namespace {

struct Shared {
    std::mutex mutex;
    KbSession session;
};

// A function-local static: exactly one creation, also for concurrent first
// users.
Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

KbSessionLock::KbSessionLock() : lock_(shared().mutex), session_(&shared().session) {}

void reset_session_topic() {
    // The mutex is not recursive: a caller that already holds a KbSessionLock on this thread would
    // deadlock here.
    KbSessionLock s;
    *s = KbSession{};
    log::out("🔄 Session-Topic zurückgesetzt (Smart Hints v2)");
}

std::string kb_session_status() {
    KbSessionLock s;
    return fmt::format("Keywords: {} | Shown: {} | Messages: {} | Project: {}", s->topic_keywords.size(),
                       s->shown_ids.size(), s->message_counter, s->current_project.value_or("none"));
}

void register_kb_session_commands(CommandTable& table) {
    table.add("reset_kb_session", [](Ctx&) -> CmdResult {
        reset_session_topic();
        return Json("Session-Topic zurückgesetzt");
    });
    table.add("get_kb_session_status", [](Ctx&) -> CmdResult { return Json(kb_session_status()); });
}

}  // namespace pallwick::knowledge
