#pragma once
// Reading the page document when it is embedded: the inline start script and
// the Content-Security-Policy that admits exactly that script.
#include <pallwick/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pallwick::shell::embed {

// The exact text of every script element without a src attribute, in
// document order. Comments are skipped; tag and attribute names match
// without regard to case.
std::vector<std::string> inline_scripts(std::string_view html);

// SHA-256 of the bytes, Base64 with the standard alphabet and padding.
std::string sha256_base64(std::string_view data);

// The page's policy: scripts only from our own scheme plus the one start
// script, identified by its hash.
std::string page_csp(std::string_view start_script);

// The policy for a page document; an error unless the document holds
// exactly one inline script.
Result<std::string> csp_for_document(std::string_view html);

}  // namespace pallwick::shell::embed
