#pragma once
// A look at a gzip-compressed tar archive before tar unpacks it: every
// member must stay inside the folder it is unpacked into.
#include <pallwick/result.hpp>

#include <string_view>

namespace pallwick::update {

// Refuses absolute names, ".." steps, device and FIFO entries, and links
// that lead outside; also an archive that cannot be read. The error names
// the member and the reason.
Result<void> check_archive(std::string_view gzip_bytes);

}  // namespace pallwick::update
