#pragma once
// The presentation window: opening, closing, and the slides handed to its
// page through events. The slides themselves live only in that page.
#include "lib/commands.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace pallwick::teaching {

inline constexpr const char* kPresentationLabel = "presentation";

struct Slide {
    std::string type;  // "mermaid", "code", or anything else for plain text
    std::string content;
    std::optional<std::string> language;
    std::optional<std::string> title;

    // An object; "type" and "content" texts, the others texts, null or absent.
    static Result<Slide> from_json(const Json& j);
    // An absent language or title is left out, not written as null.
    Json to_json() const;
};

WindowSpec presentation_window();

// Shows and focuses the window, or builds it.
Result<void> open_presentation_window(Host& app);

// How long a slide waits for a window that had to be opened first, so that
// its page can subscribe.
inline constexpr std::chrono::milliseconds kNewWindowWait{400};

void register_teaching_commands(CommandTable& table);

}  // namespace pallwick::teaching
