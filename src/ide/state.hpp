#pragma once
// The IDE connector's shared state. Only the IDE commands and the socket
// tasks touch it.
#include "shell/app.hpp"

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

struct IdeConnector {
    std::mutex mutex;
    std::optional<std::string> last_error;
    std::uint16_t port = kDefaultPort;
    bool connected = false;
    // Absent until the first connect; stays after a failed attempt.
    std::shared_ptr<RequestSender> request_sender;
};

}  // namespace pallwick::ide
