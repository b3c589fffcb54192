#include "outside_calls.hpp"

#include <algorithm>

namespace pallwick::outside {

namespace {
// Enough for a few stalled servers at once without taking the machine's
// cores from the command threads.
constexpr std::size_t kProgramPoolThreads = 4;

thread_local const CallPool* current_pool = nullptr;
}  // namespace

bool CallPool::on_own_thread() const { return current_pool == this; }

CallPool::CallPool(std::size_t threads) {
    threads_.reserve(std::max<std::size_t>(threads, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

CallPool::~CallPool() { stop(); }

void CallPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

std::size_t CallPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void CallPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    dropped.clear();  // outside the lock: a job's captures may be heavy to destroy
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // a job stopping its own pool ends with the job
        else
            t.join();
    }
}

void CallPool::work() {
    current_pool = this;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

CallPool& pool() {
    static CallPool* p = new CallPool(kProgramPoolThreads);
    return *p;
}

}  // namespace pallwick::outside
