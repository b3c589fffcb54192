#pragma once
// The script every page gets at document start: window.__PALLWICK__ and the
// link opener.
#include <string>
#include <string_view>

namespace pallwick::shell {

// The window's label, its leader flag and its page key are written into the
// script as JSON literals; everything that changes later reaches the page as
// call arguments. Every call the script sends carries the key, which the
// script keeps to itself: a call without it came from another frame.
std::string page_script(std::string_view label, bool leader, std::string_view key);

// A fresh page key: 128 random bits in hex.
std::string new_page_key();

}  // namespace pallwick::shell
