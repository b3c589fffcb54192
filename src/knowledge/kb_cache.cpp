/*
 * Keeps texts together with the time they were stored and hands one back only while it is younger
 * than kTtl. A lookup leaves a stale entry in place; it goes when its key is stored again, when an
 * insert at capacity evicts it, or on a clear. KbCache takes no lock itself, so users of the
 * process-wide cache hold the mutex beside it, as invalidate_kb_cache does.
 */
#include "knowledge/kb_cache.hpp"

#include "lib/log.hpp"

#include <algorithm>

namespace pallwick::knowledge {

std::optional<std::string> KbCache::find_fresh(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // A clock that went backwards counts as no time passed.
    const auto age = std::max(now_() - it->second.at, Clock::duration::zero());
    if (age >= kTtl) return std::nullopt;
    return it->second.text;
}

void KbCache::insert(const std::string& key, std::string text) {
    if (entries_.size() >= kCapacity) {
        // A linear scan, bounded by kCapacity. The map holds at least kCapacity entries here, so
        // it is not empty and erase gets a valid iterator.
        const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                             [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Stored{std::move(text), now_()});
}

std::size_t KbCache::clear() {
    const std::size_t count = entries_.size();
    entries_.clear();
    return count;
}

SharedKbCache& process_kb_cache() {
    // A function-local static: exactly one creation, also for concurrent
    // first users.
    static SharedKbCache shared;
    return shared;
}

std::size_t invalidate_kb_cache(SharedKbCache& shared) {
    std::lock_guard lock(shared.mutex);
    const std::size_t count = shared.cache.clear();
    log::out("🗑️ KB-Cache invalidiert ({} Eintraege geloescht)", count);
    return count;
}

}  // namespace pallwick::knowledge
