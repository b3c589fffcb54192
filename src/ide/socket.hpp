#pragma once
// One connection to the IDE extension's WebSocket server: the socket task
// opens it and writes the queued requests as text frames, its reader hands
// each reply to the call that waits for it.
#include "ide/queue.hpp"
#include "ide/state.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::ide {

// One reply frame; an error wins over a result.
struct BridgeResponse {
    std::string id;
    std::optional<Json> result;
    std::optional<std::string> error;

    // Refuses anything but one JSON object with a text "id", an "error" that
    // is text or null, no key given twice and nothing but white space after it.
    static Result<BridgeResponse> parse(std::string_view text);
};

// The request frame's compact JSON text, keys in the order id, command, args.
std::string request_frame(const std::string& id, const std::string& command, const Json& args);

// The caller's time-out: answers the waiter with "IDE-Timeout (10s)" after
// `timeout`, unless an outcome came first, and takes the request off its
// connection's pending list. Waits on the IDE connections' own network
// thread, never on a command thread.
void watch_reply(std::weak_ptr<ReplySlot> slot, std::shared_ptr<ReplyWaiter> waiter,
                 std::chrono::milliseconds timeout);

// Starts the socket task of one `ide_connect` (detached). `generation` is the
// connect's number: only while it is the connector's newest may the tasks
// write `connected` and `last_error`.
void start_ide_socket(std::shared_ptr<IdeConnector> connector, std::shared_ptr<RequestQueue> queue,
                      std::uint16_t port, std::uint64_t generation, IdeTimings timings);

}  // namespace pallwick::ide
