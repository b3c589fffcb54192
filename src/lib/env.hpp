#pragma once
// Configuration comes from the environment, read when needed; a missing or
// non-text variable falls back silently to its default.
#include "lib/text.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace pallwick::env {

inline std::string get_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (!v || !text::valid_utf8(v)) return std::string(fallback);
    return std::string(v);
}

}  // namespace pallwick::env
