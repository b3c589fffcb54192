#pragma once
// Replacing the running process with a program file, in place: the same
// process id, arguments and environment; every descriptor above 2 is closed
// on the way, so no pipe or lock of the old program outlives it.
#include <filesystem>
#include <string>

namespace pallwick {

// Returns only when the program could not be started; the answer is the
// system's error text, and the process is then unchanged.
std::string exec_in_place(const std::filesystem::path& program);

}  // namespace pallwick
