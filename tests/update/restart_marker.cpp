// The "new program" of the restart test: proves it runs in place of the old
// one by writing its arguments and its open descriptors to $MARKER_FILE.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* file = std::getenv("MARKER_FILE");
    if (!file) return 2;
    // The descriptors first, before the marker file adds its own.
    std::string fds = "fds";
    DIR* dir = opendir("/proc/self/fd");
    int own = dirfd(dir);
    while (auto* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds += " " + std::to_string(fd);
    }
    closedir(dir);
    std::ofstream out(file);
    out << "pid " << getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    out << fds << "\n";
    return 0;
}
