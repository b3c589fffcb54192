#include "ide/queue.hpp"

namespace pallwick::ide {

bool RequestQueue::push(IdeRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        items_.push_back(std::move(request));
    }
    wake();
    return true;
}

RequestQueue::Taken RequestQueue::take() {
    std::lock_guard lock(mutex_);
    Taken t;
    if (!items_.empty()) {
        t.request.emplace(std::move(items_.front()));
        items_.pop_front();
    } else {
        t.closed = senders_ == 0;
    }
    return t;
}

void RequestQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(wake);
}

std::deque<IdeRequest> RequestQueue::drop_receiver() {
    std::deque<IdeRequest> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        waker_ = nullptr;
        dropped.swap(items_);
    }
    // Their reply channels break with the caller's copy, outside the lock.
    return dropped;
}

void RequestQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void RequestQueue::remove_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    wake();
}

void RequestQueue::wake() {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex_);
        w = waker_;
    }
    if (w) w();
}

RequestSender::RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}

RequestSender::~RequestSender() { queue_->remove_sender(); }

}  // namespace pallwick::ide
