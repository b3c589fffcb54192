#pragma once
// The virtual X display the program started, and screenshots of any display.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::programs {

inline constexpr const char* kDefaultResolution = "1920x1080x24";

struct XvfbStatus {
    bool running = false;
    std::uint16_t display_num = 1;
    std::optional<std::uint32_t> pid;
    std::string resolution = kDefaultResolution;

    Json to_json() const;
};

// The process-wide record, created on first use.
struct XvfbState {
    std::mutex mutex;
    XvfbStatus status;
    // Every server this program started that has not been reaped yet: the
    // recorded one and those a later start on another display replaced.
    // Unreaped, their ids cannot pass to another process, so they are safe
    // to signal.
    std::vector<pid_t> children;

    static XvfbState& instance();
};

// "W x H" or "W x H x D" in decimal digits, as Xvfb takes a screen.
bool valid_resolution(const std::string& resolution);

// Starts the server and reports it running only once, within 5 s, it
// still lives and the display's socket accepts connections for it; a
// server that ends at once (the display is taken) fails the start with its
// exit status, and the record stays as it was.
Result<XvfbStatus> xvfb_start(std::uint16_t display_num, const std::string& resolution);
XvfbStatus xvfb_stop();
// The record, after noting a recorded server that has ended since.
XvfbStatus xvfb_status();
// At program exit: every server this program started and that still runs
// is asked to end.
void stop_started_servers();
// The PNG's bytes in standard Base64.
Result<std::string> xvfb_screenshot(std::uint16_t display_num);

std::string base64(const std::string& bytes);

}  // namespace pallwick::programs
