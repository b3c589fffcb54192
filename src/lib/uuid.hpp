#pragma once
#include <string>

namespace pallwick {

// A random UUID, version 4, lower-case and hyphenated.
std::string new_uuid();

}  // namespace pallwick
