#pragma once
// What the test program (pallwick_test_program) carries beyond the program:
// the end-to-end tests and benchmarks drive it by these commands, and the
// update tests make it trust their own CA. The program never links this.
#include "lib/commands.hpp"

namespace pallwick::startup {

// Every command of the program (register_all_commands), then test_exit and
// the commands of lib/test_commands.hpp. The test program registers exactly
// these, so a test can list what it carries.
void register_test_program_commands(CommandTable& table);

// PALLWICK_TEST_CA_FILE, when set and not empty: the only CA the update
// download trusts.
void apply_test_program_switches();

}  // namespace pallwick::startup
