#pragma once
// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits.
#include <pallwick/result.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pallwick::update {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    std::string hex();  // finishes the computation

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& path);

// The comparison the self-update uses: ASCII letters in either case, nothing
// else normalised.
bool digest_equal(std::string_view computed, std::string_view expected);

}  // namespace pallwick::update
