#pragma once
// The knowledge hints that travel with one chat message. The hint session
// follows the conversation: it asks the server on the first message after a
// reset or a project change and on every third one after that, searches with
// the recent topic, and never repeats an entry among the last ones shown.
#include <pallwick/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::knowledge {

// At most this many entries go with one message, whatever the caller asks.
inline constexpr std::size_t kMaxMessageHints = 3;

// What to search for: the newest 6 topic keywords once the topic holds more
// than 3, else the message's own keywords, else the first 100 bytes of the
// message (never cut inside a character).
std::string message_hint_query(const std::vector<std::string>& topic_keywords,
                               const std::vector<std::string>& keywords, std::string_view message);

// The hint block for `message`, or the empty text when nothing is due, the
// server was not reachable in time, or every entry found was already shown.
// An error only when the query itself failed; the caller logs it and sends
// the message anyway. `requested` is the number of entries the caller would
// like (kept to kMaxMessageHints).
Result<std::string> load_message_hints(std::string_view message, std::size_t requested);

}  // namespace pallwick::knowledge
