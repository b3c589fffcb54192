/*
 * Breaks a clock value into whole seconds and a non-negative nanosecond rest with split, turns the
 * seconds into calendar fields for the local zone or UTC, and prints them as fixed-width text, the
 * two stamp functions through the shared format.
 */
#include "time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace pallwick::timefmt {

namespace {

// The coarsest unit that divides evenly wins: 250'000'000 gives ".250", 1'500'000 gives ".001500"
// and 1 gives ".000000001".
std::string fraction(long nanos) {
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

struct Split {
    std::time_t secs;
    long nanos;
};

// Floor division, so that instants before 1970 keep a positive fraction.
Split split(Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    // Integer division truncates toward zero, so -1 ns yields second 0 and rest -1; this turns it
    // into second -1 and rest 999'999'999.
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return {static_cast<std::time_t>(secs), static_cast<long>(rem)};
}

std::string format(const std::tm& tm, long nanos, long offset_secs) {
    char sign = offset_secs < 0 ? '-' : '+';
    // The sign is printed separately, so the divisions need the magnitude: -12'600 gives "-03:30".
    long off = offset_secs < 0 ? -offset_secs : offset_secs;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos), sign, off / 3600,
                       (off % 3600) / 60);
}

}  // namespace

std::string rfc3339_local(Clock::time_point t) {
    auto [secs, nanos] = split(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return format(tm, nanos, tm.tm_gmtoff);
}

std::string rfc3339_utc(Clock::time_point t) {
    auto [secs, nanos] = split(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return format(tm, nanos, 0);
}

std::string local_date(Clock::time_point t) {
    auto [secs, nanos] = split(t);
    (void)nanos;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace pallwick::timefmt
