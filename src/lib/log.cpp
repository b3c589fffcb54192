/*
 * Writes a line and its newline under one mutex, so lines from different threads never mix.
 */
#include "log.hpp"

#include <mutex>

namespace pallwick::log {

void write_line(std::FILE* stream, std::string_view line) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace pallwick::log
