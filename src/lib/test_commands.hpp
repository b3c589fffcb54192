#pragma once
// Commands that exist only in the test program (pallwick_test_program): they
// prove the road from the page to native code and back without touching
// any real area.
#include "lib/commands.hpp"

namespace pallwick {

// test_echo, test_fail, test_emit, test_emit_sequence, test_open_window,
// test_close_window.
void register_test_commands(CommandTable& table);

}  // namespace pallwick
