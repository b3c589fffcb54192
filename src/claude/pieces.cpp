/*
 * Holds at most one unsent piece: add() grows or replaces it, and flush() hands it on through
 * send(). send() also stamps the time from which due() and tick() count the next frame.
 */
#include "claude/pieces.hpp"

namespace pallwick::claude {

namespace {

// The same answer when everything but the text is equal.
bool same_answer(const Json& a, const Json& b) {
    // Both objects hold "text", so with equal sizes, finding b's other keys in a rules out an
    // extra key in a.
    if (a.size() != b.size()) return false;
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (it.key() == "text") continue;
        auto there = a.find(it.key());
        if (there == a.end() || *there != it.value()) return false;
    }
    return true;
}

}  // namespace

bool PieceMerger::mergeable(const Json& payload) {
    if (!payload.is_object()) return false;
    auto text = payload.find("text");
    return text != payload.end() && text->is_string();
}

void PieceMerger::send(Json payload, Clock::time_point now) {
    last_sent_ = now;
    deliver_(std::move(payload));
}

void PieceMerger::add(Json payload, Clock::time_point now) {
    if (!mergeable(payload)) {
        flush(now);
        send(std::move(payload), now);
        return;
    }
    if (pending_ && same_answer(*pending_, payload)) {
        (*pending_)["text"].get_ref<std::string&>() += payload["text"].get_ref<const std::string&>();
    } else {
        // Sends the earlier answer's piece first; that restarts the frame, so the new piece waits
        // in tick() below.
        flush(now);
        pending_ = std::move(payload);
    }
    tick(now);
}

void PieceMerger::flush(Clock::time_point now) {
    if (!pending_) return;
    Json p = std::move(*pending_);
    // A moved-from optional still counts as set, so without this due() would keep naming a time.
    pending_.reset();
    send(std::move(p), now);
}

std::optional<PieceMerger::Clock::time_point> PieceMerger::due() const {
    if (!pending_) return std::nullopt;
    // After a quiet frame the piece goes out at once.
    if (!last_sent_) return Clock::time_point::min();
    // Last sent at 100 ms, a piece added at 105 ms is due at 116 ms.
    return *last_sent_ + kFrame;
}

void PieceMerger::tick(Clock::time_point now) {
    auto when = due();
    if (when && now >= *when) flush(now);
}

}  // namespace pallwick::claude
