#pragma once
// Reading the page documents when they are embedded: their inline start
// scripts and the Content-Security-Policy that admits exactly those.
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

// The page's policy: scripts only from our own scheme plus the start script
// of each document, identified by its hash.
std::string page_csp(const std::vector<std::string>& start_scripts);

struct Document {
    std::string name;  // for the error
    std::string html;
};

// The policy for the page's documents (one per route drawn ahead of its
// scripts); an error unless each holds exactly one inline script.
Result<std::string> csp_for_documents(const std::vector<Document>& documents);

}  // namespace pallwick::shell::embed
