/*
 * Starts, tracks and stops Xvfb servers and takes screenshots of a display. xvfb_start checks the
 * resolution, spawns the server, waits until that child answers on the display's socket and then
 * records it in the shared XvfbState. The state holds the status of the newest server and the ids
 * of the children; start, stop, status and stop_started_servers lock its mutex and call note_ended
 * before using it. xvfb_screenshot does not use the state: it tries capture tools in turn on a
 * temporary file and returns the image as base64.
 */
#include "programs/xvfb.hpp"
#include "lib/records.hpp"

#include "lib/env.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace pallwick::programs {

Json XvfbStatus::to_json() const {
    return records::write(records::field("running", running), records::field("display_num", display_num),
                          records::field("pid", pid), records::field("resolution", resolution));
}

// Created on first use and shared by the functions below. No lock is taken here; callers lock
// state.mutex themselves.
XvfbState& XvfbState::instance() {
    static XvfbState state;
    return state;
}

bool valid_resolution(const std::string& resolution) {
    // regex_match has to cover the whole text, so "1920x1080" and "1920x1080x24" pass while
    // "1920x" and "-1x5" do not.
    static const std::regex form("[0-9]+x[0-9]+(x[0-9]+)?");
    return std::regex_match(resolution, form);
}

namespace {

// Run with an empty input, both outputs read into memory.
process::RunOptions captured(process::Environment env = {}) {
    return {.out = process::Stream::Pipe, .err = process::Stream::Pipe, .env = std::move(env)};
}

// If which itself cannot be run, the program counts as not installed.
bool installed(const std::string& program) {
    auto which = process::run({"which", program}, captured());
    return which.failure == process::Run::Failure::None && which.exited_ok();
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
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return err(std::strerror(e));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

namespace {

// The message in wait_until_serving spells out the 5 seconds, so the two must change together.
constexpr auto kReadyWithin = std::chrono::seconds(5);

// The process that listens on the display's socket, or nothing while no
// one accepts there. Xvfb listens in the abstract namespace and on the
// file; either one answers.
std::optional<pid_t> socket_owner(std::uint16_t display_num) {
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(display_num);
    for (bool abstract : {true, false}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;  // a leading NUL names an abstract socket
        // At most 21 bytes, for display 65535, which fits sun_path. The zeroed addr supplies the
        // NUL in front of an abstract name or behind a file path.
        std::memcpy(addr.sun_path + offset, file.data(), file.size());
        // For an abstract socket each byte within the length belongs to the name, so no trailing
        // NUL may be counted; a file path includes its own. For display 1 the path has 17
        // characters, and both forms come to 18 bytes plus the offset of sun_path.
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + file.size() + (abstract ? 0 : 1));
        std::optional<pid_t> owner;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            ucred cred{};
            socklen_t size = sizeof cred;
            // For a connected Unix socket the kernel reports the process that called listen, which
            // tells our server from another one on the same display.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) owner = cred.pid;
        }
        ::close(fd);
        if (owner) return owner;
    }
    return std::nullopt;
}

// Waits until the child serves the display. On a display in use the
// socket answers for the other server while ours is about to end, so only
// a socket whose listener is our child counts.
Result<void> wait_until_serving(pid_t pid, std::uint16_t display_num) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
    for (;;) {
        // Looked at before the socket, so a server that gives up at once is reported with its exit
        // status and not after the full wait.
        if (auto status = process::ended(pid))
            return err("Xvfb-Start fehlgeschlagen: " + process::exit_status_text(*status));
        // An empty optional does not equal a pid, so a display without a listener simply leads to
        // another round.
        if (socket_owner(display_num) == pid) return ok();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    // The child was not yet added to the state's children, so nobody else would collect it. The
    // signal is sent first, while the id surely still belongs to it.
    process::reap_in_background(pid);
    return err("Xvfb-Start fehlgeschlagen: Display :" + std::to_string(display_num) +
               " nimmt nach 5 s keine Verbindungen an");
}

// Under the state's lock: forgets the children that have ended, and the
// recorded server with them.
void note_ended(XvfbState& state) {
    std::erase_if(state.children, [&](pid_t pid) {
        if (!process::ended(pid)) return false;
        // The status describes the newest server. When an older child ends, it leaves the list
        // without changing the status.
        if (state.status.pid && static_cast<pid_t>(*state.status.pid) == pid) {
            state.status.running = false;
            state.status.pid.reset();
        }
        return true;
    });
}

}  // namespace

Result<XvfbStatus> xvfb_start(std::uint16_t display_num, const std::string& resolution) {
    // Checked here so that a resolution can never reach Xvfb as an option.
    if (!valid_resolution(resolution))
        return err("Ungültige Auflösung: \"" + text::quote_preview(resolution) +
                   "\". Erwartet wird Breite x Höhe oder Breite x Höhe x Farbtiefe in Ziffern, z. B. 1920x1080x24");
    if (!installed("Xvfb")) return err("Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    // The server's messages go to the program's own console.
    auto child = process::spawn({"Xvfb", ":" + std::to_string(display_num), "-screen", "0", resolution},
                                {.in = process::Stream::Inherit,
                                 .out = process::Stream::Inherit,
                                 .err = process::Stream::Inherit});
    if (!child.ok()) return err("Xvfb-Start fehlgeschlagen: " + child.error());
    const pid_t pid = child->pid;
    // On failure the function returns here, and the state keeps describing the server recorded
    // before.
    PW_TRY(wait_until_serving(pid, display_num));

    auto& state = XvfbState::instance();
    // Locked after the wait, so that status and stop calls are not held up for as long as the
    // server takes to start.
    std::lock_guard lock(state.mutex);
    note_ended(state);
    // A server started earlier on another display stays among the
    // children, so that program exit still ends it.
    state.children.push_back(pid);
    state.status = XvfbStatus{true, display_num, static_cast<std::uint32_t>(pid), resolution};
    return state.status;
}

// Ends the newest server; older ones on other displays keep running. With no server recorded it
// just returns the stopped status.
XvfbStatus xvfb_stop() {
    auto& state = XvfbState::instance();
    std::lock_guard lock(state.mutex);
    note_ended(state);
    if (state.status.pid) {
        // Not reaped yet, so this id is still our server's.
        auto pid = static_cast<pid_t>(*state.status.pid);
        ::kill(pid, SIGTERM);
        // Removed from the list before the background thread takes over the reaping, so that
        // note_ended and stop_started_servers no longer touch an id that may soon be reused.
        std::erase(state.children, pid);
        process::reap_in_background(pid);
    }
    // Display number and resolution stay, so the result still names the server that was stopped.
    state.status.running = false;
    state.status.pid.reset();
    return state.status;
}

XvfbStatus xvfb_status() {
    auto& state = XvfbState::instance();
    std::lock_guard lock(state.mutex);
    note_ended(state);
    return state.status;
}

// Sends the signal to the children still listed, including servers on earlier displays, and does
// not wait for them to end.
void stop_started_servers() {
    auto& state = XvfbState::instance();
    std::lock_guard lock(state.mutex);
    note_ended(state);
    for (pid_t pid : state.children) ::kill(pid, SIGTERM);
}

Result<std::string> xvfb_screenshot(std::uint16_t display_num) {
    const std::string display = ":" + std::to_string(display_num);
    const std::filesystem::path folder = env::get_or("TMPDIR", "/tmp");
    // The fresh UUID keeps screenshots taken at the same time from writing to the same file.
    const std::string file = (folder / ("claude-xvfb-" + new_uuid() + ".png")).string();
    struct Tool {
        std::string name;
        std::vector<std::string> args;
    };
    // Tried in this order until one delivers. scrot and import find the display through the
    // DISPLAY variable set below, while ffmpeg is given it as its input.
    const Tool tools[] = {
        {"scrot", {"-q", "80", file}},
        {"import", {"-window", "root", file}},
        {"ffmpeg", {"-f", "x11grab", "-i", display, "-frames:v", "1", "-y", file}},
    };
    // Overwritten by each failed attempt, so the final message shows the reason of the last tool
    // tried.
    std::string last_error;
    for (const auto& tool : tools) {
        if (!installed(tool.name)) {
            last_error = "'" + tool.name + "' nicht installiert";
            continue;
        }
        std::vector<std::string> argv{tool.name};
        argv.insert(argv.end(), tool.args.begin(), tool.args.end());
        auto run = process::run(argv, captured({.set = {{"DISPLAY", display}}}));
        if (run.failure != process::Run::Failure::None) {
            last_error = tool.name + " Fehler: " + run.error;
            continue;
        }
        std::error_code ec;
        // A successful exit without a file still counts as a failure and moves on to the next
        // tool. The error_code overload keeps exists from throwing.
        if (run.exited_ok() && std::filesystem::exists(file, ec)) {
            auto bytes = read_whole_file(file);
            // The tool did its work, so a read error ends the command instead of trying the next
            // tool.
            if (!bytes.ok()) return std::move(bytes).take_error();
            std::filesystem::remove(file, ec);
            return base64(*bytes);
        }
        last_error =
            tool.name + " Exit " + process::exit_status_text(run.wait_status) + ": " + text::utf8_lossy(run.err);
    }
    return err("Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: " +
               last_error);
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
        // neighbours. The 24 bits are then cut into four groups of six: "abc" gives "YWJj".
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain, and "=" fills the group: "a" gives "YQ==" and "ab" gives "YWI=".
    // Empty input skips this and yields an empty text.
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
