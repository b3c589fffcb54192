#pragma once
// The advisory single-instance lock: a file naming the process id of the
// instance that started last. It warns about a second instance and never
// stops one.
#include <filesystem>

namespace pallwick::startup {

inline const std::filesystem::path kLockPath = "/tmp/pallwick.lock";

void write_lock_file(const std::filesystem::path& path = kLockPath);
void remove_lock_file(const std::filesystem::path& path = kLockPath);

}  // namespace pallwick::startup
