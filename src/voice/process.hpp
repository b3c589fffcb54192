#pragma once
// Outside programs of the speech commands: started directly with an argument
// list (never through a shell), looked up on the search path when the name
// has no slash. Input is written and both outputs are read at the same time,
// so a program that fills one pipe before it reads the other cannot stall us.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::voice {

struct Run {
    enum class Failure { None, Start, Write, Wait };
    Failure failure = Failure::None;
    std::string error;  // the system's text for a failure
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited_zero() const;
};

struct RunOptions {
    // Written to the program's standard input, which is then closed; without
    // it the input is /dev/null.
    std::optional<std::string_view> input{};
    // Collect standard output and error; otherwise both go to /dev/null.
    bool capture = false;
};

// Runs the program to its end. After a failed write the outputs are still
// drained and the program is waited for, so nothing is left behind.
Run run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace pallwick::voice
