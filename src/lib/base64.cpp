/*
 * Converts bytes to padded Base64 text and back. Encoding packs three bytes into 24 bits and
 * writes them as four symbols; decoding looks symbols up in an inverse table built at compile
 * time. Full quads before the last take a plain loop, and the tail goes through stricter steps
 * because only it may hold padding. The order of the checks decides which error a caller sees.
 */
#include "lib/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace pallwick::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Maps 'A' to 0 up to '/' to 63. Other bytes, '=' included, stay at 0xFF, which no six-bit value
// can equal.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::uint8_t symbol(std::string_view s, std::size_t i) { return kTable[static_cast<unsigned char>(s[i])]; }

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Passes through unsigned char because a negative char would sign-extend and overwrite the
    // neighbouring bytes in n.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one symbol and two bits of the next, the rest being zero as decode
        // demands: "M" (0x4D) gives 19 and 16, so "TQ==".
        std::uint32_t n = at(i) << 16;
        out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kPad, kPad};
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], kPad};
    }
    return out;
}

Result<std::string> decode(std::string_view s) {
    const std::size_t rem = s.size() % 4;
    // A stray last byte (a line feed, say) is named before anything else.
    if (rem == 1 && s.back() != kPad && symbol(s, s.size() - 1) == kInvalid)
        return invalid_symbol(s.size() - 1, static_cast<unsigned char>(s.back()));

    // Every quad but the last is plain symbols; the last (complete or not)
    // may carry padding and is judged on its own.
    std::size_t body = s.size() - rem;
    // Holds the last complete quad back for the tail: 8 characters leave a body of 4, and so do 6.
    if (rem == 0 && body >= 4) body -= 4;

    std::string out;
    out.reserve(s.size() / 4 * 3 + 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = q; k < q + 4; ++k) {
            std::uint8_t v = symbol(s, k);
            if (v == kInvalid) return invalid_symbol(k, static_cast<unsigned char>(s[k]));
            n = n << 6 | v;
        }
        out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    unsigned char last = 0;
    for (std::size_t k = body; k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        const std::size_t in_quad = k - body;
        if (b == kPad) {
            // Padding belongs after the second symbol of a quad at the earliest.
            if (in_quad < 2) return invalid_symbol(k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding is blamed on the first pad: "TQ=A" reports byte 61 at offset 2.
        if (pads > 0) return invalid_symbol(first_pad, static_cast<unsigned char>(kPad));
        std::uint8_t v = kTable[b];
        if (v == kInvalid) return invalid_symbol(k, b);
        last = b;
        morsels[count++] = v;
    }
    // Empty input passes and decodes to nothing. A lone tail symbol carries too few bits for a
    // byte: "TWFuT" reports length 5.
    if (!s.empty() && count < 2) return err(fmt::format("Invalid input length: {}", body + count));
    if ((pads + count) % 4 != 0) return err("Invalid padding");
    if (count == 0) return out;

    // Left-aligns the symbols in 32 bits; absent ones stay zero and do not disturb the check
    // below.
    const std::uint32_t n = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                            std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
    // Two symbols give 1 byte, three give 2 and four give 3.
    const std::size_t bytes = count * 6 / 8;
    // Bits the symbols carry beyond the last whole byte must be zero.
    if ((n & (~std::uint32_t{0} >> (bytes * 8))) != 0)
        return err(fmt::format("Invalid last symbol {}, offset {}.", last, body + count - 1));
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(n >> (24 - 8 * i) & 0xFF));
    return out;
}

}  // namespace pallwick::base64
