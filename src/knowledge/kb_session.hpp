#pragma once
// What the knowledge hints have already covered in the current conversation
// with the agent. One object per process, created on first use, never
// stored. Its lock is taken inside the ClaudeState lock by a bridge start, so
// nothing may wait for ClaudeState (or any other lock) while holding it.
#include "lib/commands.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::knowledge {

struct KbSession {
    // Oldest first, without duplicates; trimmed to the newest entries.
    std::vector<std::string> topic_keywords;
    // Ids of knowledge entries already shown as hints, oldest first.
    std::vector<std::int64_t> shown_ids;
    // The conversation's project slug, when one was detected.
    std::optional<std::string> current_project;
    // Messages since the last reset or project change.
    std::uint32_t message_counter = 0;

    static constexpr std::size_t kMaxTopicKeywords = 20;
    static constexpr std::size_t kMaxShownIds = 30;
};

// The process-wide KbSession with its lock held for as long as this lives.
// Keep the section short and wait for nothing inside it.
class KbSessionLock {
public:
    KbSessionLock();
    KbSession* operator->() { return session_; }
    KbSession& operator*() { return *session_; }

private:
    std::unique_lock<std::mutex> lock_;
    KbSession* session_;
};

// Empties the whole session and logs it; a bridge start calls it first.
void reset_session_topic();

// "Keywords: {} | Shown: {} | Messages: {} | Project: {}".
std::string kb_session_status();

// reset_kb_session and get_kb_session_status.
void register_kb_session_commands(CommandTable& table);

}  // namespace pallwick::knowledge
