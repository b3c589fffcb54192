#pragma once
// The native half of the page bridge, free of the web view: what a page
// message says, what the reply looks like, and the shell's own commands
// (events and the link opener) with each window's event subscriptions.
#include "lib/host.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::shell {

inline constexpr std::string_view kEventListen = "shell:event.listen";
inline constexpr std::string_view kEventUnlisten = "shell:event.unlisten";
inline constexpr std::string_view kEventEmit = "shell:event.emit";
inline constexpr std::string_view kLinkOpen = "shell:link.open";
// The page reports its first paint that shows content (not only its
// background); the page calls answer it, since it concerns the window.
inline constexpr std::string_view kPagePainted = "shell:page.painted";

// Commands of the shell itself carry this prefix; they pass the access rules.
bool is_shell_command(std::string_view command);

struct PageCall {
    std::string command;
    Json args;  // an object
    std::string key;  // the page key the call carried; empty when none
};

// A page message is the JSON text {"cmd": name, "args": object, "key": text}.
Result<PageCall> parse_page_message(std::string_view text);

// The page's bridge turns {"ok":true,"value":v} into a resolution and
// {"ok":false,"error":text} into a rejection with the plain text.
std::string encode_reply(const Result<Json>& outcome);
// The same resolution around a value already written as JSON text, in the
// text's own buffer.
std::string encode_reply(JsonText value);

// The events one page document listens to, by handler id.
class Subscriptions {
public:
    void listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t handler);
    bool wants(std::string_view event) const;
    bool empty() const { return handlers_.empty(); }
    void clear() { handlers_.clear(); }

private:
    std::map<std::uint64_t, std::string> handlers_;
};

// What the shell's own commands need from the shell around them.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    virtual Result<void> emit(std::string_view event, std::optional<Json> payload) = 0;
    virtual Result<void> open_external(const std::string& url) = 0;
    // A window's page has first drawn its content.
    virtual void page_painted(std::string_view label) { (void)label; }
};

// Runs one of the shell's own commands for a window whose access was checked.
Result<Json> run_shell_command(std::string_view command, const Json& args, Subscriptions& subs,
                               ShellHost& host);

// The window whose page carries out the native side effects of events:
// "chat-detached" while it exists, else "main", else "presentation".
template <class Exists>
std::string leader_label(Exists&& exists) {
    for (const char* label : {"chat-detached", "main", "presentation"})
        if (exists(std::string_view(label))) return label;
    return {};
}

}  // namespace pallwick::shell
