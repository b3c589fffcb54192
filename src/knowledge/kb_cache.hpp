#pragma once
// The session hints of the last minute, keyed by query, so that page loads
// and windows that set up the same project do not each ask the server.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pallwick::knowledge {

class KbCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kTtl{60};
    static constexpr std::size_t kCapacity = 100;

    explicit KbCache(Now now = &Clock::now) : now_(std::move(now)) {}

    // The text stored under `key` while it is younger than kTtl; an empty
    // text is a valid answer. Reading does not renew an entry.
    std::optional<std::string> find_fresh(const std::string& key) const;

    // At capacity the entry stored longest ago goes first, even when `key`
    // is already held.
    void insert(const std::string& key, std::string text);

    // Removes every entry; the number removed.
    std::size_t clear();

    std::size_t size() const { return entries_.size(); }

private:
    struct Stored {
        std::string text;
        Clock::time_point at;
    };
    Now now_;
    std::unordered_map<std::string, Stored> entries_;
};

// A cache behind its own lock. Hold the lock only for a lookup, one insert
// or a clear, never across a wait on the server, and take no other lock
// inside it.
struct SharedKbCache {
    explicit SharedKbCache(KbCache::Now now = &KbCache::Clock::now) : cache(std::move(now)) {}
    std::mutex mutex;
    KbCache cache;
};

// The process-wide cache, created on first use.
SharedKbCache& process_kb_cache();

// Empties the cache and logs it; the number of entries removed.
std::size_t invalidate_kb_cache(SharedKbCache& shared = process_kb_cache());

}  // namespace pallwick::knowledge
