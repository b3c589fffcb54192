/*
 * Carries requests to a single receiver and an answer back to each caller. ReplyWaiter lets the
 * first outcome win, ReplySlot settles it on a reply or on destruction, and RequestQueue counts
 * its senders to know when it is closed. Callbacks run outside the locks, as they may re-enter
 * these objects.
 */
#include "ide/queue.hpp"

namespace pallwick::ide {

bool ReplyWaiter::settle(Outcome outcome) {
    std::function<void(Outcome)> answer;
    {
        std::lock_guard lock(mutex_);
        // The swap empties answer_, so when a reply and a time-out race, only one finds the
        // function.
        answer.swap(answer_);
    }
    if (!answer) return false;
    // Outside the lock: answering releases the caller's hold on the queue,
    // which may close it.
    answer(std::move(outcome));
    return true;
}

bool ReplyWaiter::settled() const {
    std::lock_guard lock(mutex_);
    return !answer_;
}

// Does nothing after a normal reply, because the waiter is already settled.
ReplySlot::~ReplySlot() { waiter_->settle(err("IDE-Antwort verloren")); }

void ReplySlot::on_give_up(std::function<void()> forget) {
    {
        std::lock_guard lock(mutex_);
        // Flag and callback share one mutex, so whichever of on_give_up and give_up comes second
        // runs `forget`.
        if (!given_up_) {
            forget_ = std::move(forget);
            return;
        }
    }
    forget();
}

void ReplySlot::give_up() {
    std::function<void()> forget;
    {
        std::lock_guard lock(mutex_);
        given_up_ = true;
        forget.swap(forget_);
    }
    if (forget) forget();
}

bool RequestQueue::push(IdeRequest&& request) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        items_.push_back(std::move(request));
    }
    // wake locks mutex_ again, so calling it inside the block above would deadlock.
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
        // Requests outlive their senders: with two queued and no sender left, the third take
        // reports closed.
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
        // Copied so that later wakes still have it; a copy already taken may run after
        // drop_receiver.
        w = waker_;
    }
    if (w) w();
}

RequestSender::RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}

RequestSender::~RequestSender() { queue_->remove_sender(); }

}  // namespace pallwick::ide
