#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: the
// padding must be present and canonical, no white space, and the unused bits
// of the last symbol must be zero. A refusal describes the first fault found.
#include <pallwick/result.hpp>

#include <string>
#include <string_view>

namespace pallwick::base64 {

std::string encode(std::string_view bytes);

// The error texts: "Invalid symbol {byte}, offset {index}.", "Invalid last
// symbol {byte}, offset {index}.", "Invalid input length: {n}", "Invalid padding".
Result<std::string> decode(std::string_view text);

}  // namespace pallwick::base64
