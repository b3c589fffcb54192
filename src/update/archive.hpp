#pragma once
// A look at a gzip-compressed tar archive before tar unpacks it: every
// member must stay inside the folder it is unpacked into, and the whole must
// not unpack to more than a limit. The archive is read as a stream: neither
// it nor what it unpacks to is held in memory.
#include "update/limits.hpp"

#include <pallwick/result.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace pallwick::update {

// Refuses absolute names, ".." steps, device and FIFO entries, and links
// that lead outside (also when a pax header or a long name gives the name);
// also an archive that cannot be read or that unpacks to more than the
// limit. The error names the member and the reason.
class ArchiveCheck {
public:
    explicit ArchiveCheck(std::uint64_t max_unpacked = Limits{}.unpacked_bytes);
    ~ArchiveCheck();
    ArchiveCheck(const ArchiveCheck&) = delete;
    ArchiveCheck& operator=(const ArchiveCheck&) = delete;

    // The next piece of the compressed archive; the first failure stays.
    Result<void> feed(std::string_view gzip_bytes);
    // After the last piece: the archive must be complete.
    Result<void> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Result<void> check_archive(std::string_view gzip_bytes, std::uint64_t max_unpacked = Limits{}.unpacked_bytes);

}  // namespace pallwick::update
