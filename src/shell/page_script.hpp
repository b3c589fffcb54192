#pragma once
// The script every page gets at document start: window.__PALLWICK__ and the
// link opener.
#include <string>
#include <string_view>

namespace pallwick::shell {

// The window's label and its leader flag are written into the script as JSON
// literals; everything that changes later reaches the page as call arguments.
std::string page_script(std::string_view label, bool leader);

}  // namespace pallwick::shell
