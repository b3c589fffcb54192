// Strict Base64: what the recording decoder accepts and the exact text of
// each refusal.
#include "lib/base64.hpp"

#include <gtest/gtest.h>

using namespace pallwick;

TEST(Base64, RoundTripsEveryRemainder) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
        std::string bytes = all.substr(0, n);
        auto back = base64::decode(base64::encode(bytes));
        ASSERT_TRUE(back.ok()) << n << ": " << back.error();
        EXPECT_EQ(*back, bytes) << n;
    }
    EXPECT_EQ(base64::encode("Hallo"), "SGFsbG8=");
    EXPECT_EQ(base64::encode("Hal"), "SGFs");
    EXPECT_EQ(base64::encode("Ha"), "SGE=");
}

TEST(Base64, RefusalTable) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        // padding missing, short or in excess
        {"SGFsbG8", "Invalid padding"},
        {"SGE", "Invalid padding"},
        {"SG", "Invalid padding"},
        {"SGE=A", "Invalid symbol 61, offset 3."},
        {"SG==A", "Invalid symbol 61, offset 2."},
        {"SGE==", "Invalid symbol 61, offset 3."},
        {"SG===", "Invalid symbol 61, offset 2."},
        {"S===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"SGFs=", "Invalid symbol 61, offset 4."},
        {"SG=E", "Invalid symbol 61, offset 2."},
        // a length no Base64 text can have
        {"S", "Invalid input length: 1"},
        {"SGFsb", "Invalid input length: 5"},
        // foreign symbols, white space included
        {"SGFs bG8=", "Invalid symbol 32, offset 4."},
        {"SGFsbG8=\n", "Invalid symbol 10, offset 8."},
        {"SGFs\nbG8=", "Invalid symbol 10, offset 4."},
        {"!GFsbG8=", "Invalid symbol 33, offset 0."},
        {"SGFsbG-_", "Invalid symbol 45, offset 6."},
        // a stray last byte is named even after an earlier fault
        {"!GFs\n", "Invalid symbol 10, offset 4."},
        // unused bits of the last symbol must be zero
        {"SGF=", "Invalid last symbol 70, offset 2."},
        {"SB==", "Invalid last symbol 66, offset 1."},
        {"SGFsbG9=", "Invalid last symbol 57, offset 6."},
    };
    for (const auto& c : cases) {
        auto r = base64::decode(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
    for (const char* good : {"", "SGFsbG8=", "SGE=", "SGFs", "AAAA////"})
        EXPECT_TRUE(base64::decode(good).ok()) << good;
}
