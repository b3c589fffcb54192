#pragma once
// The request queue between ide_call and the socket task: unbounded, many
// senders, one receiver. It closes when the last sender is gone; a queue
// whose receiver is gone refuses new requests and drops the queued ones,
// which breaks their reply channels.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pallwick::ide {

// A JSON value from the IDE, or an error text.
using Outcome = Result<Json>;

struct IdeRequest {
    std::string command;
    Json args;
    std::promise<Outcome> reply_sender;
};

class RequestQueue {
public:
    // False when the receiver is gone; the request is then dropped.
    bool push(IdeRequest request);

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

    bool send(IdeRequest request) { return queue_->push(std::move(request)); }

private:
    std::shared_ptr<RequestQueue> queue_;
};

}  // namespace pallwick::ide
