#include "programs/xvfb.hpp"

#include "lib/env.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "programs/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

namespace pallwick::programs {

Json XvfbStatus::to_json() const {
    Json out = Json::object();
    out["running"] = running;
    out["display_num"] = display_num;
    out["pid"] = pid ? Json(*pid) : Json(nullptr);
    out["resolution"] = resolution;
    return out;
}

XvfbState& XvfbState::instance() {
    static XvfbState state;
    return state;
}

bool valid_resolution(const std::string& resolution) {
    static const std::regex form("[0-9]+x[0-9]+(x[0-9]+)?");
    return std::regex_match(resolution, form);
}

namespace {

bool installed(const std::string& program) {
    auto which = run_captured("which", {program});
    return which.ok() && which->success();
}

Result<std::string> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            return err(std::strerror(e));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<XvfbStatus> xvfb_start(std::uint16_t display_num, const std::string& resolution) {
    // Checked here so that a resolution can never reach Xvfb as an option.
    if (!valid_resolution(resolution))
        return err("Ungültige Auflösung: \"" + resolution +
                   "\". Erwartet wird Breite x Höhe oder Breite x Höhe x Farbtiefe in Ziffern, z. B. 1920x1080x24");
    if (!installed("Xvfb")) return err("Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    auto child = start_inheriting("Xvfb", {":" + std::to_string(display_num), "-screen", "0", resolution});
    if (!child.ok()) return err("Xvfb-Start fehlgeschlagen: " + child.error());

    std::optional<pid_t> forgotten;
    XvfbStatus now;
    {
        auto& state = XvfbState::instance();
        std::lock_guard lock(state.mutex);
        if (state.status.pid) forgotten = static_cast<pid_t>(*state.status.pid);
        state.status = XvfbStatus{true, display_num, static_cast<std::uint32_t>(*child), resolution};
        now = state.status;
    }
    // The earlier server keeps running, but nothing will signal it any more:
    // it may be reaped whenever it ends.
    if (forgotten) reap_in_background(*forgotten);
    return now;
}

XvfbStatus xvfb_stop() {
    auto& state = XvfbState::instance();
    std::lock_guard lock(state.mutex);
    if (state.status.pid) {
        // The child has not been reaped, so this id is still our server's.
        (void)run_captured("kill", {std::to_string(*state.status.pid)});
        reap_in_background(static_cast<pid_t>(*state.status.pid));
    }
    state.status.running = false;
    state.status.pid.reset();
    return state.status;
}

XvfbStatus xvfb_status() {
    auto& state = XvfbState::instance();
    std::lock_guard lock(state.mutex);
    return state.status;
}

Result<std::string> xvfb_screenshot(std::uint16_t display_num) {
    const std::string display = ":" + std::to_string(display_num);
    const std::filesystem::path folder = env::get_or("TMPDIR", "/tmp");
    const std::string file = (folder / ("claude-xvfb-" + new_uuid() + ".png")).string();
    struct Tool {
        std::string name;
        std::vector<std::string> args;
    };
    const Tool tools[] = {
        {"scrot", {"-q", "80", file}},
        {"import", {"-window", "root", file}},
        {"ffmpeg", {"-f", "x11grab", "-i", display, "-frames:v", "1", "-y", file}},
    };
    std::string last_error;
    for (const auto& tool : tools) {
        if (!installed(tool.name)) {
            last_error = "'" + tool.name + "' nicht installiert";
            continue;
        }
        auto run = run_captured(tool.name, tool.args, {{"DISPLAY", display}});
        if (!run.ok()) {
            last_error = tool.name + " Fehler: " + run.error();
            continue;
        }
        std::error_code ec;
        if (run->success() && std::filesystem::exists(file, ec)) {
            auto bytes = read_whole_file(file);
            if (!bytes.ok()) return std::move(bytes).take_error();
            std::filesystem::remove(file, ec);
            return base64(*bytes);
        }
        last_error = tool.name + " Exit " + exit_status_text(run->wait_status) + ": " + text::utf8_lossy(run->err);
    }
    return err("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: " +
               last_error);
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace pallwick::programs
