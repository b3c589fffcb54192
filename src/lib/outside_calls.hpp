#pragma once
// A bounded pool for calls that block on something outside the program (a
// server, another program), kept apart from the command threads: however
// long such calls stall, they hold none of the threads that answer the
// page's other commands. When every thread of the pool is busy, further
// calls wait their turn in its queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace pallwick::outside {

class CallPool {
public:
    explicit CallPool(std::size_t threads);
    // Stops: see stop().
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues a job; it runs on one of the pool's threads in turn.
    void post(std::function<void()> job);

    // Queues fn; its value (or exception) arrives through the future. A job
    // dropped by stop() leaves the future broken.
    template <class F>
    auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // Takes no new jobs, drops the queued ones, and waits for the running
    // ones; what a running job blocks on must be woken by its own area.
    void stop();

    // Runs fn on the pool and waits for its value, unless no thread of the
    // pool has taken it up by `start_by`: then fn never runs and the value is
    // nullopt. Once fn has started, its end is waited for however long it
    // takes. Called from a thread of this pool, fn runs at once in place, so
    // that a job never waits for a turn behind itself.
    template <class F>
    auto run_if_started_by(std::chrono::steady_clock::time_point start_by, F fn)
        -> std::optional<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        if (on_own_thread()) return std::optional<R>(fn());
        enum : int { kQueued, kStarted, kDropped };
        struct Shared {
            std::atomic<int> phase{kQueued};
            std::promise<R> value;
        };
        auto shared = std::make_shared<Shared>();
        auto future = shared->value.get_future();
        post([shared, fn = std::move(fn)]() mutable {
            int queued = kQueued;
            if (!shared->phase.compare_exchange_strong(queued, kStarted)) return;
            try {
                shared->value.set_value(fn());
            } catch (...) {
                shared->value.set_exception(std::current_exception());
            }
        });
        if (future.wait_until(start_by) != std::future_status::ready) {
            int queued = kQueued;
            if (shared->phase.compare_exchange_strong(queued, kDropped)) return std::nullopt;
        }
        return std::optional<R>(future.get());
    }

    std::size_t size() const { return threads_.size(); }
    // Jobs waiting for a thread, running ones not counted.
    std::size_t queued() const;
    // Whether the calling thread is one of this pool's.
    bool on_own_thread() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The program's pool for outside calls. Never destroyed, so that no exit
// path waits for a stalled call; areas end their own calls at exit.
CallPool& pool();

}  // namespace pallwick::outside
