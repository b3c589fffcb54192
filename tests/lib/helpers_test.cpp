/*
 * Checks the exact text that the time, UUID, UTF-8 and record helpers produce, mostly by walking
 * tables of inputs and expected results. The record tests share Sample, a small struct that is
 * read from JSON through from_json and written through fields. Reading is checked by its values
 * and error texts, writing by comparing streamed text with the dump of the same values. The local
 * time test changes the process-wide TZ variable and puts it back before it ends.
 */
#include "lib/records.hpp"
#include "lib/text.hpp"
#include "lib/time.hpp"
#include "lib/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>

using namespace pallwick;
using namespace std::chrono;

TEST(TimeFormat, FractionOnlyWhenNonZeroInFewestDigits) {
    const timefmt::Clock::time_point epoch{};
    struct Case {
        nanoseconds offset;
        std::string expect;
    };
    // The fraction grows in groups of three digits: 100ms gives .100, 123400us gives .123400 and
    // 1ns needs all nine. One nanosecond before the epoch must round down to the earlier second,
    // hence 23:59:59.999999999 and not a negative fraction.
    const std::vector<Case> cases = {
        {0ns, "1970-01-01T00:00:00+00:00"},
        {123ms, "1970-01-01T00:00:00.123+00:00"},
        {100ms, "1970-01-01T00:00:00.100+00:00"},
        {123400us, "1970-01-01T00:00:00.123400+00:00"},
        {1ns, "1970-01-01T00:00:00.000000001+00:00"},
        {seconds(1776766680), "2026-04-21T10:18:00+00:00"},
        {-1ns, "1969-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timefmt::rfc3339_utc(epoch + duration_cast<timefmt::Clock::duration>(c.offset)), c.expect);
}

TEST(TimeFormat, LocalCarriesOffset) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    std::string saved = old ? old : "";
    const timefmt::Clock::time_point t = timefmt::Clock::time_point{} + seconds(1776766680) + 5ms;
    // POSIX counts TZ offsets westward, so "XYZ-05:30" is a zone ahead of UTC: 10:18 UTC becomes
    // 15:48 with the suffix +05:30.
    setenv("TZ", "XYZ-05:30", 1);
    // The C library takes over a changed TZ reliably only after tzset, so each setenv is followed
    // by one.
    tzset();
    EXPECT_EQ(timefmt::rfc3339_local(t), "2026-04-21T15:48:00.005+05:30");
    EXPECT_EQ(timefmt::local_date(t), "2026-04-21");
    // Eleven hours behind UTC moves 10:18 back to 23:18 of the day before, so the date has to
    // change along with the clock time.
    setenv("TZ", "XYZ+11", 1);
    tzset();
    EXPECT_EQ(timefmt::rfc3339_local(t), "2026-04-20T23:18:00.005-11:00");
    EXPECT_EQ(timefmt::local_date(t), "2026-04-20");
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again instead of being set to "".
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, whose top
    // two bits are the variant 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = new_uuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops repeats, so a size of 200 means that no two of the generated values were
    // equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, PreviewNeverSplitsACharacter) {
    const std::string s = "ab\xc3\xa4\xe2\x82\xac!";  // "abä€!"
    EXPECT_EQ(text::utf8_prefix(s, 100), s);
    // The limit counts bytes: a and b take one each, ä two and € three, so whole characters end at
    // 1, 2, 4, 7 and 8. A limit between two of these falls back to the lower one, as 6 does to 4.
    EXPECT_EQ(text::utf8_prefix(s, 2), "ab");
    EXPECT_EQ(text::utf8_prefix(s, 3), "ab");                   // inside ä
    EXPECT_EQ(text::utf8_prefix(s, 4), "ab\xc3\xa4");
    EXPECT_EQ(text::utf8_prefix(s, 6), "ab\xc3\xa4");           // inside €
    EXPECT_EQ(text::utf8_prefix(s, 7), "ab\xc3\xa4\xe2\x82\xac");
    EXPECT_EQ(text::utf8_prefix("", 0), "");
}

TEST(Text, QuotePreviewKeepsAHundredCharacters) {
    const std::string hundred_umlauts = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "ä";
        return s;
    }();
    struct Case {
        std::string value, quoted;
    };
    // The ellipsis appears only when something was cut and does not count towards the hundred. In
    // the last case 99 letters and two emoji make 101 characters, so one emoji stays and the other
    // becomes "…".
    const std::vector<Case> cases = {
        {"", ""},
        {"kurz", "kurz"},
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(101, 'a'), std::string(100, 'a') + "…"},
        // Characters, not bytes: 100 two-byte letters stay whole.
        {hundred_umlauts, hundred_umlauts},
        {hundred_umlauts + "ö", hundred_umlauts + "…"},
        {std::string(99, 'a') + "😀😀", std::string(99, 'a') + "😀…"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quote_preview(c.value), c.quoted) << c.value.size();
}

TEST(Text, Utf8ValidityAndLossyConversion) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string r = "\xef\xbf\xbd";
    // Some literals are split, as in "a\xff" "b", because a hex escape would otherwise take the
    // following b or digits as part of its number. In "1234567\xc3\xa4" the two bytes of ä lie at
    // offsets 7 and 8, on either side of an 8-byte step.
    const std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"\xc3\xa4", true, "\xc3\xa4"},
        {"\xf0\x9f\x8e\xa4", true, "\xf0\x9f\x8e\xa4"},
        {"a\xff" "b", false, "a" + r + "b"},
        {"\xc0\xaf", false, r + r},                    // overlong
        {"\xed\xa0\x80", false, r + r + r},            // surrogate
        {"\xe2\x82", false, r},                        // truncated: one maximal subpart
        {"\xf4\x90\x80\x80", false, r + r + r + r},    // above U+10FFFF
        // Long plain runs around the faults, at and across 8-byte steps.
        {"12345678\xff", false, "12345678" + r},
        {"1234567\xc3\xa4" "12345678", true, "1234567\xc3\xa4" "12345678"},
        {"12345678abcdefg\xe2\x82", false, "12345678abcdefg" + r},
        {std::string(16, 'a') + "\xed\xa0\x80" + std::string(9, 'b'), false,
         std::string(16, 'a') + r + r + r + std::string(9, 'b')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(text::trim("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
    // A letter outside ASCII is not white space and must keep both of its bytes.
    EXPECT_EQ(text::trim("\xc3\xa4"), "\xc3\xa4");
    EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, DebugNotationOfOptionalText) {
    EXPECT_EQ(text::debug_optional(std::nullopt), "None");
    EXPECT_EQ(text::debug_optional(std::string("abc")), "Some(\"abc\")");
    EXPECT_EQ(text::debug_optional(std::string("a\"b\\c\nd\te\x01\xc3\xa4")),
              "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\xc3\xa4\")");
}

namespace {

struct Sample {
    std::string id;
    std::optional<std::string> note;
    std::int64_t count = 0;
    double cost = 0;

    static Result<Sample> from_json(const Json& j) {
        Sample s;
        // The order of the fields matters as well as their names: the array form is matched by
        // position, and the first missing field in this order is the one reported.
        PW_TRY(records::read(j, "Sample", records::field("id", s.id), records::field("note", s.note),
                             records::field("count", s.count), records::field("cost", s.cost)));
        return s;
    }

    // Self is deduced as Sample or const Sample, so the same list serves constant table rows and
    // changeable copies. Its names and order must match from_json, or written records would not
    // read back.
    template <class Self>
    static auto fields(Self& s) {
        return std::tuple(records::field("id", s.id), records::field("note", s.note), records::field("count", s.count),
                          records::field("cost", s.cost));
    }
};

Json with_duplicate_key() {
    Json j = {{"id", "a"}, {"count", 1}, {"cost", 1.0}};
    // The object's storage keeps pairs in order; a parser that kept both
    // copies of a repeated key would hand the record exactly this.
    j.get_ref<Json::object_t&>().emplace_back("id", "b");
    return j;
}

}  // namespace

TEST(Text, PrefixWordsLower) {
    EXPECT_EQ(text::utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(text::utf8_prefix("abc", 3), "abc");
    // The limit of 2 falls after the first byte of ä, so only the a is left. The emoji below takes
    // four bytes after the a and therefore needs a limit of 5.
    EXPECT_EQ(text::utf8_prefix("aä", 2), "a");
    EXPECT_EQ(text::utf8_prefix("a😀b", 4), "a");
    EXPECT_EQ(text::utf8_prefix("a😀b", 5), "a😀");

    // U+2003 and U+3000 separate words just as ASCII blanks do, and runs of blanks yield no empty
    // words.
    EXPECT_EQ(text::split_unicode_words(" \u2003 eins\u3000zwei \n\tdrei "), (std::vector<std::string>{"eins", "zwei", "drei"}));
    EXPECT_TRUE(text::split_unicode_words(" \t\n ").empty());

    EXPECT_EQ(text::unicode_lower("ÄÖÜ Straße"), "äöü straße");
    EXPECT_EQ(text::unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
    EXPECT_EQ(text::unicode_lower("İ"), "i\u0307");  // full mapping, not Turkish

    EXPECT_TRUE(text::valid_utf8("grüß"));
    EXPECT_FALSE(text::valid_utf8("\xff"));
    EXPECT_FALSE(text::valid_utf8("a\xc3"));
}

TEST(Records, ObjectAndArrayFormsWithRefusalTexts) {
    struct Case {
        Json in;
        std::string expect;  // error text, or "ok:<id>|<note>|<count>|<cost>"
    };
    // An absent note and a null one both read as empty, unknown keys are ignored, and an integer
    // is accepted for cost. With only count given, both id and cost are missing, and id is named
    // because it comes first. Arrays need exactly four elements.
    const std::vector<Case> cases = {
        {{{"id", "a"}, {"count", 2}, {"cost", 1.5}}, "ok:a|-|2|1.5"},
        {{{"cost", 1}, {"note", "n"}, {"count", 2}, {"id", "a"}, {"extra", true}}, "ok:a|n|2|1.0"},
        {{{"id", "a"}, {"note", nullptr}, {"count", 2}, {"cost", 0}}, "ok:a|-|2|0.0"},
        {{{"id", "a"}, {"count", 2}}, "missing field `cost`"},
        {{{"count", 2}}, "missing field `id`"},
        {{{"id", 5}, {"count", 2}, {"cost", 0}}, "invalid type: integer `5`, expected a string"},
        {{{"id", "a"}, {"count", 1.5}, {"cost", 0}}, "invalid type: floating point `1.5`, expected i64"},
        {{{"id", "a"}, {"note", 3}, {"count", 1}, {"cost", 0}}, "invalid type: integer `3`, expected a string"},
        {with_duplicate_key(), "duplicate field `id`"},
        {Json::array({"a", nullptr, 3, 2.5}), "ok:a|-|3|2.5"},
        {Json::array({"a", "n", 3}), "invalid length 3, expected struct Sample with 4 elements"},
        {Json::array({"a", "n", 3, 1, 0}), "invalid length 5, expected struct Sample with 4 elements"},
        {Json::array({"a", "n", "x", 1}), "invalid type: string \"x\", expected i64"},
        {Json("text"), "invalid type: string \"text\", expected struct Sample"},
        {Json(nullptr), "invalid type: null, expected struct Sample"},
    };
    for (const auto& c : cases) {
        auto r = Sample::from_json(c.in);
        // Dumping the cost as JSON gives "1.0" where std::to_string would give "1.000000".
        std::string got = r.ok() ? "ok:" + r->id + "|" + r->note.value_or("-") + "|" + std::to_string(r->count) +
                                       "|" + Json(r->cost).dump()
                                 : r.error();
        EXPECT_EQ(got, c.expect) << c.in.dump();
    }
}

// A list written straight as text reads exactly as the same records written
// as values and dumped the way every answer to the page is dumped: keys,
// order, nulls, numbers and the escaping of every text.
TEST(Records, TextOfAListIsTheDumpOfItsValues) {
    // Holds all bytes from 0x00 to 0x1f, which JSON must escape, and 0x7f, which it need not.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += '\x7f';
    // The explicit length in std::string("a\0b", 3) keeps the text from ending at its zero byte.
    // The last row holds broken UTF-8 in both texts.
    const std::vector<Sample> table = {
        {"a", std::nullopt, 0, 0.0},
        {"", std::string(""), -1, -0.0},
        {controls, "\"Zitat\" \\ / </script>", std::numeric_limits<std::int64_t>::min(), 0.1},
        {"grüß € 😀 \u2028\u2029", std::string("a\0b", 3), std::numeric_limits<std::int64_t>::max(), 1e300},
        {"kaputt \xff\xc3", "halb \xf0\x9f", 42, 3.0},
    };
    // Compact and without ASCII escaping; the replace handler puts U+FFFD for broken UTF-8, where
    // the default one would throw.
    const auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // Zero records must give an empty array, one record no comma, and the whole table the
    // separators between records.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, table.size()}) {
        Json values = Json::array();
        for (std::size_t i = 0; i < n; ++i) values.push_back(records::write(Sample::fields(table[i])));
        auto list = std::vector<Sample>(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
        records::TextWriter out;
        out.begin_array();
        for (auto& s : list) out.item(Sample::fields(s));
        out.end_array();
        EXPECT_EQ(std::move(out).take().text, dump(values)) << n;
    }
}
