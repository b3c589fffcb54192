#pragma once
// Merges the text pieces of an answer before they reach the page. Each page
// event costs one script call into the web process, and the web process
// works off its backlog before it paints: an answer of thousands of small
// pieces a second froze the window. Consecutive pieces of one answer go out
// together, at most one event per frame; the first piece after a quiet
// frame goes out at once, so a slow answer is not delayed.
//
// Only a piece that is an object with a text "text" merges, and only with
// pieces whose other fields are equal; anything else passes unchanged. The
// caller flushes before every other event, so the page sees every event in
// the order the bridge sent it, and the same text.
#include <pallwick/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace pallwick::claude {

class PieceMerger {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFrame = std::chrono::milliseconds(16);

    explicit PieceMerger(std::function<void(Json)> deliver) : deliver_(std::move(deliver)) {}

    // One "text" payload, arrived at `now`.
    void add(Json payload, Clock::time_point now);
    // Delivers what is pending, if anything.
    void flush(Clock::time_point now);
    // Delivers what is pending once the frame of the last event is over.
    void tick(Clock::time_point now);
    // When the pending piece is due; nothing when none is pending.
    std::optional<Clock::time_point> due() const;

private:
    static bool mergeable(const Json& payload);
    void send(Json payload, Clock::time_point now);

    std::function<void(Json)> deliver_;
    std::optional<Json> pending_;
    std::optional<Clock::time_point> last_sent_;
};

}  // namespace pallwick::claude
