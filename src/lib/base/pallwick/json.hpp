#pragma once
// Ordered JSON everywhere: records are written with their fields in a fixed
// order and the page relies on it.
#include <nlohmann/json.hpp>

namespace pallwick {
using Json = nlohmann::ordered_json;
}
