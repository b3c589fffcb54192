#pragma once
// The request queue between ide_call and the socket task: unbounded, many
// senders, one receiver. It closes when the last sender is gone; a queue
// whose receiver is gone refuses new requests and drops the queued ones,
// which breaks their reply channels.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pallwick::ide {

// A JSON value from the IDE, or an error text.
using Outcome = Result<Json>;

// One caller's wait for its outcome: the first outcome answers the caller,
// later ones are dropped. Shared by the request's reply channel and the
// caller's time-out, so that neither needs a thread to wait.
class ReplyWaiter {
public:
    explicit ReplyWaiter(std::function<void(Outcome)> answer) : answer_(std::move(answer)) {}
    // True when this outcome was the one that answered.
    bool settle(Outcome outcome);
    bool settled() const;

private:
    mutable std::mutex mutex_;
    std::function<void(Outcome)> answer_;  // emptied once used
};

// The reply channel of one request: held by the queue, then by the
// connection's pending list. Dropped without an outcome, it answers
// "IDE-Antwort verloren".
class ReplySlot {
public:
    explicit ReplySlot(std::shared_ptr<ReplyWaiter> waiter) : waiter_(std::move(waiter)) {}
    ~ReplySlot();
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    void send(Outcome outcome) { waiter_->settle(std::move(outcome)); }
    // The caller has its answer (its time-out, usually) and waits no more.
    bool abandoned() const { return waiter_->settled(); }

    // How the connection forgets this request once its caller gave up; run
    // at once when that has already happened.
    void on_give_up(std::function<void()> forget);
    // Called after the caller's time-out answered it.
    void give_up();

private:
    std::shared_ptr<ReplyWaiter> waiter_;
    std::mutex mutex_;
    std::function<void()> forget_;
    bool given_up_ = false;
};

struct IdeRequest {
    std::string command;
    Json args;
    std::shared_ptr<ReplySlot> reply;
};

class RequestQueue {
public:
    // False when the receiver is gone; the request is then left with the
    // caller, untouched.
    bool push(IdeRequest&& request);

    struct Taken {
        std::optional<IdeRequest> request;
        bool closed = false;  // no sender left and nothing queued
    };
    Taken take();

    // Called by the receiver; `wake` runs (outside the lock) after every
    // push and when the last sender goes.
    void set_waker(std::function<void()> wake);
    // Later pushes fail at once. The requests still queued are handed back:
    // their reply channels break when the caller lets them go, so it can
    // first make the reason visible.
    std::deque<IdeRequest> drop_receiver();

    void add_sender();
    void remove_sender();

private:
    void wake();

    std::mutex mutex_;
    std::deque<IdeRequest> items_;
    int senders_ = 0;
    bool receiver_alive_ = true;
    std::function<void()> waker_;
};

// One sending end; shared by the connector and every waiting ide_call, and
// the queue closes when the last share is released.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<RequestQueue> queue);
    ~RequestSender();
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;

    bool send(IdeRequest&& request) { return queue_->push(std::move(request)); }

private:
    std::shared_ptr<RequestQueue> queue_;
};

}  // namespace pallwick::ide
