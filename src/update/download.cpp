/*
 * Streams an update file from the registry's release folder into the cache directory, hashing it
 * on the way, and makes it executable once its digest matches the expected one. download_update
 * checks the URL before any request and then hands http::get two handlers: the first opens the
 * file, the second writes, hashes and reports each piece. Paths that pass go into a process-wide
 * map guarded by a mutex. The installation looks a file up there through verified_digest, so the
 * download has to come first in the same run.
 */
#include "update/download.hpp"

#include "lib/log.hpp"
#include "lib/process.hpp"
#include "update/config.hpp"
#include "update/digest.hpp"
#include "update/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

namespace pallwick::update {

namespace {

// Paths verified in this run, with their digests: the installation takes
// nothing else.
struct Verified {
    std::mutex mutex;
    std::map<std::filesystem::path, std::string> digests;
};

Verified& verified() {
    static Verified v;
    return v;
}

// Gives storing, erasing and lookup the same key however a path is spelled. weakly_canonical also
// accepts a path whose last part does not exist yet, which is the case when on_response erases the
// entry before it creates the file. If resolving fails, the path is only tidied as text.
std::filesystem::path key_of(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// The percentage as a 32-bit float, written with its shortest digits.
Json percent_of(std::uint64_t downloaded, std::uint64_t total) {
    // An unannounced length arrives as total 0 and gives 0 instead of a division by zero. For 1 of
    // 3 bytes the text is 33.333332; widening the float to a double would bring out further
    // digits.
    float p = total == 0 ? 0.0f
                         : static_cast<float>(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, p);
    return Json::parse(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), nullptr, false);
}

void progress(Host& app, std::uint64_t downloaded, std::uint64_t total, Json percent) {
    Json p = Json::object();
    p["downloaded"] = downloaded;
    p["total"] = total;
    p["percent"] = std::move(percent);
    (void)app.emit("update-progress", std::move(p));
}

class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string download_file_name(const std::string& url) {
    auto slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return "update.AppImage";
    return name;
}

std::optional<std::string> verified_digest(const std::filesystem::path& path) {
    auto& v = verified();
    std::lock_guard lock(v.mutex);
    auto it = v.digests.find(key_of(path));
    if (it == v.digests.end()) return std::nullopt;
    return it->second;
}

Result<Json> download_update(Host& app, const std::string& url, const std::string& expected,
                             const std::optional<std::filesystem::path>& ca_file, const Limits& limits) {
    auto registry = registry_from_env();
    if (!registry.ok()) return err("Download-Fehler: " + registry.error());
    if (auto inside = check_release_url(*registry, url); !inside.ok())
        return err("Download-Fehler: " + inside.error());

    long status = 0;
    std::uint64_t total = 0, downloaded = 0;
    std::optional<std::string> local_error;  // a failure of ours before the body
    std::filesystem::path path;
    std::unique_ptr<File> file;
    Sha256 digest;

    const std::string too_large =
        "Download-Fehler: Update-Datei größer als " + size_text(limits.download_bytes) + " — abgebrochen";
    bool over_limit = false;
    // Returning false here is no failure to http::get, which then returns nothing; status and
    // local_error tell the code after the transfer what happened. A status outside 200 to 299 or
    // an announced length over the limit returns before any file is opened, so an earlier download
    // stays as it was.
    auto on_response = [&](const http::Response& r) {
        status = r.status;
        if (status < 200 || status > 299) return false;
        if (r.length && *r.length > limits.download_bytes) {
            local_error = too_large;
            return false;
        }
        total = r.length.value_or(0);
        auto cache = app.cache_dir();
        if (!cache.ok()) {
            local_error = "Cache-Verzeichnis nicht gefunden: " + cache.error();
            return false;
        }
        std::error_code ec;
        std::filesystem::create_directories(*cache, ec);  // the open below reports a failure
        path = *cache / download_file_name(url);
        {
            // Whatever was verified under this name is being overwritten.
            auto& v = verified();
            std::lock_guard lock(v.mutex);
            v.digests.erase(key_of(path));
        }
        // A newly created file starts without the execute bit; 0755 is set only after the digest
        // has matched.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            local_error = std::string("Datei erstellen fehlgeschlagen: ") + std::strerror(errno);
            return false;
        }
        file = std::make_unique<File>(fd);
        return true;
    };
    auto on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        // Subtracting from the limit avoids an overflowing sum, and downloaded never exceeds the
        // limit, so the difference cannot wrap. With a limit of 100 and 90 bytes stored, a piece
        // of 10 passes and one of 11 stops the transfer. This also covers bodies whose length was
        // not announced.
        if (piece.size() > limits.download_bytes - downloaded) {
            over_limit = true;
            return too_large;
        }
        if (auto w = process::write_all(file->fd(), piece); !w.ok()) return "Schreibfehler: " + w.error();
        digest.add(piece);
        downloaded += piece.size();
        progress(app, downloaded, total, percent_of(downloaded, total));
        return std::nullopt;
    };

    http::Request req{url, registry->user, registry->token, {}, ca_file, limits.connect, limits.stall};
    auto failure = http::get(req, {on_response, on_piece});
    // over_limit is set only by on_piece, which runs after on_response has opened the file, so
    // path is known here.
    if (over_limit) {
        // Nothing half-written stays behind under the name of the update.
        file.reset();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    // This test comes before the status test because status is still 0 without a response and
    // would be reported as an HTTP error.
    if (failure && failure->kind == http::Failure::NoResponse) return err("Download-Fehler: " + failure->text);
    if (status < 200 || status > 299) return err("Download-HTTP-Fehler: " + http::status_text(status));
    if (local_error) return err(*local_error);
    if (failure && failure->kind == http::Failure::Sink) return err(failure->text);
    if (failure) return err("Download-Chunk-Fehler: " + failure->text);

    // From here on the file is open, even for an empty body, because http::get calls on_response
    // for that too. With no announced length, the bytes received serve as the total.
    progress(app, downloaded, total != 0 ? total : downloaded, Json(100.0));

    std::string computed = digest.hex();
    if (!digest_equal(computed, expected)) {
        file.reset();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return err("SHA256-Mismatch: erwartet " + expected + ", berechnet " + computed);
    }
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) return err(std::string("Metadata-Fehler: ") + std::strerror(errno));
    // Working on the open descriptor changes the very file that was written. A failure returns
    // before the path is recorded, so the installation will not take it.
    if (::fchmod(file->fd(), 0755) != 0) return err(std::string("Permissions-Fehler: ") + std::strerror(errno));

    {
        auto& v = verified();
        std::lock_guard lock(v.mutex);
        // Stores the computed text and not the caller's: it is lower case like the result of
        // sha256_file, and the installation compares the two with a plain !=.
        v.digests[key_of(path)] = computed;
    }
    log::out("✅ Update heruntergeladen + verifiziert: {}", path.string());
    file.reset();
    return Json(path.string());
}

}  // namespace pallwick::update
