#pragma once
// The virtual X display the program started, and screenshots of any display.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

    static XvfbState& instance();
};

// "W x H" or "W x H x D" in decimal digits, as Xvfb takes a screen.
bool valid_resolution(const std::string& resolution);

Result<XvfbStatus> xvfb_start(std::uint16_t display_num, const std::string& resolution);
XvfbStatus xvfb_stop();
XvfbStatus xvfb_status();
// The PNG's bytes in standard Base64.
Result<std::string> xvfb_screenshot(std::uint16_t display_num);

std::string base64(const std::string& bytes);

}  // namespace pallwick::programs
