/*
 * Keeps a file holding the process id of the running instance, so that a later start can notice an
 * earlier one. Writing first reads what is there: content that is no number gets the file
 * unlinked, and a foreign id with an entry under /proc leads to a warning. In each case the own id
 * is then written over it, so the last instance to start owns the file. Removal just unlinks the
 * path, whatever id it holds. Both entry points return nothing and report trouble through the log,
 * so a failed lock does not stop the program.
 */
#include "app/lock_file.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace pallwick::startup {

namespace {

// The lock lives in a world-writable folder: never follow a link planted
// there, never block on a FIFO, and touch nothing but a regular file.
constexpr int kSafeFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A process id takes at most ten digits; the margin allows a sign and
// blanks. Anything longer was not written by us and counts as unreadable, so
// that a huge planted file costs neither time nor memory at start.
constexpr std::size_t kMaxLockBytes = 64;

// An absent value covers every reason the content can't be used: open or read failure, something
// other than a regular file, too many bytes, or invalid UTF-8. The caller then skips the check of
// the old id and goes straight to writing.
std::optional<std::string> read_lock(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | kSafeFlags);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        char buf[kMaxLockBytes + 1];
        for (;;) {
            if (data.size() > kMaxLockBytes) {
                ::close(fd);
                return std::nullopt;
            }
            // Asks for one byte beyond the limit so that excess shows. A file of 64 bytes leaves
            // room for one more, the next read returns 0 and the content is kept; a 65th byte
            // makes the size exceed the limit and the loop gives up.
            ssize_t n = ::read(fd, buf, kMaxLockBytes + 1 - data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        if (text::valid_utf8(data)) out = std::move(data);
    }
    ::close(fd);
    return out;
}

// Decimal digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
    // from_chars accepts no plus sign, so one is removed by hand. "+42" gives 42, while "++42"
    // fails on the second sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Both tests are needed: 4294967296 sets an error because it exceeds 32 bits, whereas "12x"
    // converts to 12 without one and is caught by the end pointer.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> write_pid(const std::filesystem::path& path, pid_t pid) {
    // O_TRUNC is left out on purpose of order: the file is emptied further down, after fstat has
    // shown it to be a regular one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | kSafeFlags, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::string("keine reguläre Datei");
    }
    std::string content = std::to_string(pid);
    std::optional<std::string> failure;
    // Without this a shorter id would keep the tail of a longer one: 678 written over 12345 would
    // read 67845.
    if (ftruncate(fd, 0) != 0) {
        failure = std::strerror(errno);
    } else {
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = std::strerror(errno);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // close can report a write error that came late. An earlier failure is kept, since it is
    // closer to the cause.
    if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
    return failure;
}

}  // namespace

void write_lock_file(const std::filesystem::path& path) {
    const pid_t own = getpid();
    if (auto content = read_lock(path)) {
        auto pid = parse_pid(text::trim(*content));
        if (!pid) {
            (void)::unlink(path.c_str());
        } else if (*pid != static_cast<std::uint32_t>(own)) {
            std::error_code ec;
            // The overload with an error code does not throw; an error counts as no such process.
            if (std::filesystem::exists("/proc/" + std::to_string(*pid), ec)) {
                if (auto again = read_lock(path))
                    log::err("⚠️ Lock-Datei existiert und Prozess {} lebt noch — möglicherweise zweite Instanz!",
                             text::trim(*again));
            }
        }
    }
    if (auto failure = write_pid(path, own))
        log::err("⚠️ Lock-Datei konnte nicht erstellt werden: {} — App läuft trotzdem weiter", *failure);
    else
        log::out("🔒 Lock-Datei erstellt: {} (PID {})", path.string(), own);
}

void remove_lock_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) {
        log::out("🔓 Lock-Datei entfernt: {}", path.string());
    } else if (errno != ENOENT) {
        log::err("⚠️ Lock-Datei konnte nicht entfernt werden: {}", std::strerror(errno));
    }
}

}  // namespace pallwick::startup
