/*
 * Computes SHA-256 through OpenSSL's EVP interface, over pieces fed in as they arrive or over a
 * whole string or file, and compares digests in text form. A Sha256 owns one context from
 * construction to destruction; add may run any number of times, but hex ends the computation, so
 * neither is called after it.
 */
#include "update/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pallwick::update {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first and a zero half is still written, so byte 0x0a becomes "0a"
        // and the length stays fixed.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.add(bytes);
    return h.hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::strerror(errno));
    Sha256 h;
    char buf[1 << 16];
    // The last read usually comes up short and sets failbit with eofbit, so gcount decides what is
    // hashed: 70000 bytes arrive as 65536 and then 4464.
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0) h.add(std::string_view(buf, static_cast<size_t>(in.gcount())));
    }
    // Only badbit means a read error here; failbit is also set by the normal end of the file.
    if (in.bad()) return err("Lesefehler");
    return h.hex();
}

bool digest_equal(std::string_view computed, std::string_view expected) {
    if (computed.size() != expected.size()) return false;
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < computed.size(); ++i)
        if (fold(computed[i]) != fold(expected[i])) return false;
    return true;
}

}  // namespace pallwick::update
