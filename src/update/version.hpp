#pragma once
#include <string_view>

namespace pallwick::update {

// The build tag "YYYYMMDD-HHMM": the only version the self-update compares.
// A release build sets it at configure time.
inline constexpr std::string_view kBuildTag = PALLWICK_BUILD_TAG;

}  // namespace pallwick::update
