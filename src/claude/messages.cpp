/*
 * Turns the bridge's JSON into typed records. BridgeMessage::parse takes a whole line of text,
 * while the two event types read from a value that is already parsed. Each first insists on an
 * object, then lets records::read fill the fields, and the first failing step's error is returned
 * instead of a partly filled record.
 */
#include "claude/messages.hpp"

#include "lib/records.hpp"
#include "lib/strict_json.hpp"

namespace pallwick::claude {

namespace {

// The bridge's payloads are objects; the array form that records::read also
// accepts is not part of the protocol.
Result<void> require_object(const Json& j, std::string_view record) {
    if (j.is_object()) return ok();
    return err("invalid type: " + params::describe(j) + ", expected struct " + std::string(record));
}

}  // namespace

Result<BridgeMessage> BridgeMessage::parse(std::string_view line) {
    // A line such as "[]" is valid JSON and passes this step, but then fails in require_object
    // with "expected struct BridgeMessage".
    auto parsed = parse_without_repeated_keys(line);
    if (!parsed.ok()) return std::move(parsed).take_error();
    const Json& j = *parsed;
    PW_TRY(require_object(j, "BridgeMessage"));
    BridgeMessage m;
    PW_TRY(records::read(j, "BridgeMessage", records::field("type", m.type), records::field("id", m.id),
                         records::field("event", m.event), records::field("error", m.error),
                         records::field("result", m.result), records::field("payload", m.payload)));
    return m;
}

// Takes parsed JSON, so repeated keys must have been dealt with when the text was parsed; they
// can't be seen here.
Result<AgentEvent> AgentEvent::from_json(const Json& j) {
    PW_TRY(require_object(j, "AgentEvent"));
    AgentEvent e;
    PW_TRY(records::read(j, "AgentEvent", records::field("id", e.id), records::field("type", e.type),
                         records::field("task", e.task), records::field("code", e.code)));
    return e;
}

Result<ToolEvent> ToolEvent::from_json(const Json& j) {
    PW_TRY(require_object(j, "ToolEvent"));
    ToolEvent e;
    PW_TRY(records::read(j, "ToolEvent", records::field("id", e.id), records::field("tool", e.tool),
                         records::field("input", e.input), records::field("output", e.output),
                         records::field("success", e.success)));
    return e;
}

}  // namespace pallwick::claude
