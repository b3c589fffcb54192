// The old program of the restart test: downloads the new one from the local
// registry and installs it with the program's own restart, which must then
// replace this process.
// Usage: restart_child <cache> <lock> <ca-file> <url> <sha256>
#include "shell/headless_app.hpp"
#include "update/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    // Descriptors the new program must not inherit.
    int keep = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    if (keep < 0 || ::pipe(pipe_fds) != 0) return 65;
    std::printf("child pid %d\n", getpid());
    std::fflush(stdout);

    pallwick::shell::HeadlessApp app({}, argv[1]);
    pallwick::CommandTable table;
    std::filesystem::path lock = argv[2];
    pallwick::update::Options options;
    options.lock_path = lock;
    options.remove_lock = [lock] { std::filesystem::remove(lock); };
    options.ca_file = argv[3];
    pallwick::update::register_update_commands(table, std::move(options));
    auto path = table.call(app, "download_update", {{"downloadUrl", argv[4]}, {"expectedSha256", argv[5]}});
    if (!path.ok()) {
        std::fprintf(stderr, "%s\n", path.error().c_str());
        return 1;
    }
    auto r = table.call(app, "apply_update", {{"updatePath", *path}});
    std::fprintf(stderr, "%s\n", r.ok() ? "apply_update came back" : r.error().c_str());
    return 2;
}
