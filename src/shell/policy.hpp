#pragma once
// Which navigations a web view may make and which links the opener hands to
// the system. The page may render text it did not write, so a web view never
// leaves our scheme and never opens a window of its own.
#include <string_view>

namespace pallwick::shell {

enum class NavigationKind {
    Navigation,  // the page itself goes to another address
    NewWindow,   // the page asks for a window of its own
};

bool allow_navigation(NavigationKind kind, std::string_view uri, std::string_view scheme);

// The opener's own check before it hands an address to the system:
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool opener_accepts(std::string_view url);

}  // namespace pallwick::shell
