/*
 * Turns the text of a page message into a PageCall, carries out the shell's own event and link
 * commands, and wraps results as reply text. A message goes through parse_page_message first;
 * is_shell_command then tells whether its command belongs to the shell, run_shell_command executes
 * such a command, and encode_reply writes the answer. The only lasting state is the caller's
 * Subscriptions, which listen and unlisten change and wants reads. Access must be checked before
 * run_shell_command, which does not do it.
 */
#include "bridge.hpp"

#include "app.hpp"
#include "policy.hpp"

#include <limits>

namespace pallwick::shell {

// substr shortens its range to the text, so a name under six characters compares unequal instead
// of throwing.
bool is_shell_command(std::string_view command) { return command.substr(0, 6) == "shell:"; }

namespace {

// Shifts in four bits per digit, so "D83D" gives 0xD83D. Four digits reach at most 0xFFFF, which
// leaves -1 free to mean a character that is not hexadecimal.
int hex4(std::string_view s) {
    int v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

// The \uXXXX escape at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first and covers all six characters, so the reads after it stay in
    // range even when `at` lies past the end.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return hex4(text.substr(at + 2, 4));
}

// A page text cut in the middle of a surrogate pair reaches us as a lone
// \uD8xx escape, which the JSON reader refuses; the half becomes U+FFFD so
// that the call, and the rest of its text, still arrive.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    // Each branch below writes as many characters as it reads, so this one reservation is enough.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        int unit = escaped_unit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int next = escaped_unit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
            continue;
        }
        // Any other escape, "\\" included, is copied whole so that its second
        // character is never read as the start of an escape.
        out.append(text.substr(i, 2));
        i += 2;
    }
    return out;
}

}  // namespace

Result<PageCall> parse_page_message(std::string_view text) {
    // The false makes a syntax error come back as a discarded value instead of an exception. The
    // repair runs only after such a failure, so well-formed messages are parsed once.
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() && text.find("\\u") != std::string_view::npos)
        msg = Json::parse(replace_lone_surrogates(text), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return err("invalid page message: not a JSON object");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err("invalid page message: no command name");
    PageCall call{cmd->get<std::string>(), Json::object(), {}};
    if (auto key = msg.find("key"); key != msg.end() && key->is_string()) call.key = key->get<std::string>();
    auto args = msg.find("args");
    // Missing or null arguments leave the empty object set above, so commands can look up keys
    // without checking the type first.
    if (args != msg.end() && !args->is_null()) {
        if (!args->is_object())
            return err("invalid args for command `" + call.command + "`: the arguments must be a JSON object");
        call.args = std::move(*args);
    }
    return call;
}

std::string encode_reply(const Result<Json>& outcome) {
    // Written straight from the value: an answer may be megabytes, and a
    // reply object around it would copy all of it once more.
    // Invalid UTF-8 from a command must not cost the page its answer.
    constexpr auto replace = Json::error_handler_t::replace;
    if (outcome.ok()) return "{\"ok\":true,\"value\":" + outcome.value().dump(-1, ' ', false, replace) + "}";
    // Passing the error text through Json quotes and escapes it, so quotes or line breaks in it
    // cannot break the reply.
    return "{\"ok\":false,\"error\":" + Json(outcome.error()).dump(-1, ' ', false, replace) + "}";
}

// The text is not parsed, so it must already be one complete JSON value. The head has 19
// characters: a text of 5 needs 25 with the closing brace, reserved at once so that the buffer
// grows at most once.
std::string encode_reply(JsonText value) {
    constexpr std::string_view head = "{\"ok\":true,\"value\":";
    std::string& out = value.text;
    // Where the text left room, the head moves it along in place.
    if (out.capacity() < out.size() + head.size() + 1) out.reserve(out.size() + head.size() + 1);
    out.insert(0, head);
    out.push_back('}');
    // `out` is a reference, so without the move the return would copy the whole text.
    return std::move(out);
}

// A handler id holds one event; listening again with the same id replaces the earlier one.
void Subscriptions::listen(std::string event, std::uint64_t handler) { handlers_[handler] = std::move(event); }

void Subscriptions::unlisten(std::string_view event, std::uint64_t handler) {
    auto it = handlers_.find(handler);
    // The event must match too, so a late unlisten for an old event does not remove an id that now
    // serves another.
    if (it != handlers_.end() && it->second == event) handlers_.erase(it);
}

bool Subscriptions::wants(std::string_view event) const {
    for (const auto& [_, name] : handlers_)
        if (name == event) return true;
    return false;
}

namespace {

Error bad_arg(std::string_view key, std::string_view command, std::string_view reason) {
    return err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + std::string(reason));
}

Result<std::string> read_text(const Json& args, std::string_view key, std::string_view command) {
    auto it = args.find(key);
    if (it == args.end())
        return bad_arg(key, command,
                       "command " + std::string(command) + " missing required key " + std::string(key));
    if (!it->is_string()) return bad_arg(key, command, "expected a string");
    return it->get<std::string>();
}

Result<std::string> read_event(const Json& args, std::string_view command) {
    auto name = read_text(args, "event", command);
    if (!name.ok()) return name;
    if (!valid_event_name(*name))
        return bad_arg("event", command,
                       "event names may only hold letters, digits and the characters -, /, : and _");
    return name;
}

Result<std::uint64_t> read_handler(const Json& args, std::string_view command) {
    auto it = args.find("handler");
    if (it == args.end())
        return bad_arg("handler", command, "command " + std::string(command) + " missing required key handler");
    // The unsigned test comes first so that values above the signed 64-bit range are accepted
    // without being read as signed. Fractions and negative numbers are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return bad_arg("handler", command, "expected a whole number of at least 0");
    return it->get<std::uint64_t>();
}

}  // namespace

Result<Json> run_shell_command(std::string_view command, const Json& args, Subscriptions& subs,
                               ShellHost& host) {
    // Both arguments are checked before the subscriptions change, so a bad handler leaves them as
    // they were. Unlistening something unknown still answers null.
    if (command == kEventListen || command == kEventUnlisten) {
        auto event = read_event(args, command);
        if (!event.ok()) return std::move(event).take_error();
        auto handler = read_handler(args, command);
        if (!handler.ok()) return std::move(handler).take_error();
        if (command == kEventListen)
            subs.listen(std::move(event).value(), *handler);
        else
            subs.unlisten(*event, *handler);
        return Json(nullptr);
    }
    if (command == kEventEmit) {
        // An ill-formed name is dropped without a word; callers rely on it.
        auto name = read_text(args, "event", command);
        if (!name.ok()) return std::move(name).take_error();
        if (!valid_event_name(*name)) return Json(nullptr);
        std::optional<Json> payload;
        // A missing payload and an explicit null both reach the host as no payload.
        if (auto it = args.find("payload"); it != args.end() && !it->is_null()) payload = *it;
        auto r = host.emit(*name, std::move(payload));
        if (!r.ok()) return std::move(r).take_error();
        return Json(nullptr);
    }
    if (command == kLinkOpen) {
        auto url = read_text(args, "url", command);
        if (!url.ok()) return std::move(url).take_error();
        // The policy decides before the host sees the address, so a refused one is never opened.
        if (!opener_accepts(*url)) return err("Not allowed to open url " + *url);
        auto r = host.open_external(*url);
        if (!r.ok()) return std::move(r).take_error();
        return Json(nullptr);
    }
    return err("Command " + std::string(command) + " not found");
}

}  // namespace pallwick::shell
