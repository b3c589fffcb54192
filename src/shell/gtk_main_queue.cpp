/*
 * Carries items from any thread to the main loop: push() appends under the mutex and schedules at
 * most one pending idle source, and drain() swaps out the whole batch and runs it unlocked, so an
 * item may post again without deadlock.
 */
#include "gtk_main_queue.hpp"

namespace pallwick::shell {

bool MainQueue::idle() {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

void MainQueue::close() {
    // Declared outside the locked block so that the items are destroyed after the unlock; their
    // destructors may use this queue again.
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
    }
}

bool MainQueue::push(Item item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (!scheduled_) {
        scheduled_ = true;
        // The idle source holds its own reference, which keeps the queue alive until drain has
        // run.
        auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, self,
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    return true;
}

gboolean MainQueue::drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<Item> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->items_);
        self->scheduled_ = false;
    }
    std::vector<PendingEvent> events;
    auto send_events = [&] {
        if (events.empty()) return;
        if (self->sink_) self->sink_(events);
        events.clear();
    };
    for (auto& item : batch) {
        if (auto* event = std::get_if<PendingEvent>(&item)) {
            events.push_back(std::move(*event));
            continue;
        }
        // For event, event, work, event the sink gets two events, the work runs, then the sink
        // gets one.
        send_events();
        std::get<std::function<void()>>(item)();
    }
    send_events();
    return G_SOURCE_REMOVE;
}

}  // namespace pallwick::shell
