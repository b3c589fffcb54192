#pragma once
// Time stamps as the program writes them: RFC 3339 with the offset spelled
// out ("+00:00" for UTC, never "Z") and a fraction only when the sub-second
// part is not zero, in 3, 6 or 9 digits, the fewest that hold it exactly.
// The store sorts some columns by these texts, so the form must not drift.
#include <chrono>
#include <string>

namespace pallwick::timefmt {

using Clock = std::chrono::system_clock;

std::string rfc3339_local(Clock::time_point t);
std::string rfc3339_utc(Clock::time_point t);

inline std::string now_local() { return rfc3339_local(Clock::now()); }
inline std::string now_utc() { return rfc3339_utc(Clock::now()); }

// The local calendar day "%Y-%m-%d"; day filters compare it as a text prefix.
std::string local_date(Clock::time_point t);

}  // namespace pallwick::timefmt
