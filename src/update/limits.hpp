#pragma once
// How long and how much an update transfer may take before it is ended. The
// program uses these values; tests shorten them through update::Options.
#include <chrono>
#include <cstdint>
#include <string>

namespace pallwick::update {

struct Limits {
    // Until the connection and its TLS handshake are up.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // A transfer that moves no byte for this long has stalled and fails.
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    // update.json, read into memory whole.
    std::uint64_t manifest_bytes = std::uint64_t{1} << 20;
    // A program file or a bundle archive.
    std::uint64_t download_bytes = std::uint64_t{512} << 20;
    // What a bundle archive may unpack to.
    std::uint64_t unpacked_bytes = std::uint64_t{2} << 30;
};

// "1 MiB", "2 GiB", "512 KiB" for whole units, else "1000 Bytes".
std::string size_text(std::uint64_t bytes);

// "30 s", or "250 ms" for a part of a second.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace pallwick::update
