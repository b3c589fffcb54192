#pragma once
// The IDE connector's shared state. Only the IDE commands and the socket
// tasks touch it.
#include "lib/host.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pallwick::ide {

// The sending end of the socket task's request queue; defined with the
// socket task.
class RequestSender;

inline constexpr std::uint16_t kDefaultPort = 7890;

// The waits of the connector. Tests shorten them; the program keeps these.
struct IdeTimings {
    std::chrono::milliseconds connect_pause{400};
    std::chrono::milliseconds reply_timeout{10000};
    // A TCP connect or opening handshake that has not completed by then
    // counts as a failed attempt.
    std::chrono::milliseconds open_timeout{10000};
};

struct IdeConnector {
    std::mutex mutex;
    std::optional<std::string> last_error;
    std::uint16_t port = kDefaultPort;
    bool connected = false;
    // Absent until the first connect; stays after a failed attempt.
    std::shared_ptr<RequestSender> request_sender;
    // Counts the connects; only the tasks of the newest one may write
    // `connected` and `last_error`.
    std::uint64_t generation = 0;
    IdeTimings timings;
};

}  // namespace pallwick::ide
