#pragma once
// The records that travel on the bridge's standard output.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::claude {

// One line of bridge output. Optional keys that are missing or null are
// absent; other keys are ignored.
struct BridgeMessage {
    std::string type;  // "response" or "event"; others are read and skipped
    std::optional<std::string> id;
    std::optional<std::string> event;
    std::optional<std::string> error;
    std::optional<Json> result;
    std::optional<Json> payload;

    // Refuses anything but one JSON object of this shape: trailing text other
    // than white space, a key given twice, a missing or non-text "type", an
    // optional key of the wrong type.
    static Result<BridgeMessage> parse(std::string_view line);
};

// Payload of an agent event.
struct AgentEvent {
    std::string id;
    std::optional<std::string> type;
    std::optional<std::string> task;
    std::optional<std::int32_t> code;

    static Result<AgentEvent> from_json(const Json& j);
};

// Payload of a tool event.
struct ToolEvent {
    std::string id;
    std::optional<std::string> tool;
    std::optional<Json> input;
    std::optional<Json> output;
    std::optional<bool> success;

    static Result<ToolEvent> from_json(const Json& j);
};

}  // namespace pallwick::claude
