#pragma once
// The GTK form's one way onto the main thread: work and events posted from
// any thread run there in the order they were posted.
#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pallwick::shell {

// An event on its way to the pages: its name and its payload as JSON text.
struct PendingEvent {
    std::string name;
    std::string payload;
};

// Work for the main thread, run strictly in the order it was posted from
// any thread. Events depend on that order, so one queue serves everything
// instead of one idle source per item. Events that follow one another in
// the queue go to the pages together, in one call into each page; any other
// work (a reply among them) first lets the events before it go out.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    using EventSink = std::function<void(const std::vector<PendingEvent>&)>;

    // Made on the thread that will run the loop.
    MainQueue() : main_thread_(std::this_thread::get_id()) {}

    bool on_main() const { return std::this_thread::get_id() == main_thread_; }

    // Set once, before the loop runs.
    void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

    // False once the loop has ended; the work is then dropped.
    bool post(std::function<void()> fn) { return push(Item{std::move(fn)}); }
    bool post_event(PendingEvent event) { return push(Item{std::move(event)}); }

    // Nothing waits: work done on the main thread now cannot overtake any.
    bool idle();

    // After this nothing runs any more; waiting callers get their error.
    void close();

    // Runs fn on the main thread and waits for it; directly when already
    // there. `ended` is the answer once the loop has ended.
    template <class F, class R>
    R run_and_wait(F&& fn, R ended) {
        if (on_main()) return fn();
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        if (!post([&fn, done] { done->set_value(fn()); })) return ended;
        try {
            return result.get();
        } catch (const std::future_error&) {
            return ended;  // the loop ended before it got to us
        }
    }

private:
    using Item = std::variant<std::function<void()>, PendingEvent>;

    bool push(Item item);
    static gboolean drain(gpointer data);

    std::thread::id main_thread_;
    EventSink sink_;
    std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace pallwick::shell
