/*
 * Plays the shell in memory: windows, emitted events, the tray and the exit code are records that
 * a test can read back. mutex_ guards the windows, their handlers, the events, the work queue and
 * the exit code. Callbacks run with the lock released, because they may call back into this object
 * and std::mutex can't be locked twice by one thread. run() goes from the main window through
 * setup and queued work to the exit events, while invoke() and user_close() play the part of the
 * page and the user.
 */
#include "headless_app.hpp"

#include "downloads.hpp"

#include <fstream>

#include <chrono>
#include <future>

namespace pallwick::shell {

namespace {

// Lets invoke() wait for a command's answer. Both outcomes travel as a Result value, never as an
// exception in the promise. The first answer wins; a second set_value() would throw, so done_ is
// checked under the lock, as answers may come from different threads.
class FutureResponder : public Responder {
public:
    void resolve(Json value) override { settle(Result<Json>(std::move(value))); }
    void reject(std::string error) override { settle(Result<Json>(err(std::move(error)))); }
    // Can be called once per responder; a second get_future() throws.
    std::future<Result<Json>> future() { return p_.get_future(); }

private:
    void settle(Result<Json> r) {
        std::lock_guard lock(m_);
        if (done_) return;
        done_ = true;
        p_.set_value(std::move(r));
    }
    std::mutex m_;
    bool done_ = false;
    std::promise<Result<Json>> p_;
};

}  // namespace

HeadlessApp::HeadlessApp(std::filesystem::path data_dir, std::filesystem::path cache_dir)
    : icon_(Icon{std::vector<std::uint8_t>(32 * 32 * 4, 0xff), 32, 32}),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)) {}

// These three are stored and read without the lock, so set them before other threads use the
// object.
void HeadlessApp::set_command_handler(CommandHandler h) { command_handler_ = std::move(h); }
void HeadlessApp::set_setup(std::function<Result<void>(App&)> setup) { setup_ = std::move(setup); }
void HeadlessApp::set_run_event_handler(std::function<void(App&, RunEvent)> h) { run_event_ = std::move(h); }

// If "main" exists already, the error is dropped and run() goes on with that window.
int HeadlessApp::run() {
    (void)create_window(WindowSpec{"main", "/", "Pallwick", 1400, 900, std::pair{800, 600}, true});
    if (run_event_) run_event_(*this, RunEvent::Ready);
    if (setup_) {
        auto r = setup_(*this);
        // A failed setup ends the run at once: queued work stays queued, no exit events are sent
        // and a code given to exit() is not used.
        if (!r.ok()) return 1;
    }
    drain_main();
    if (run_event_) {
        run_event_(*this, RunEvent::ExitRequested);
        run_event_(*this, RunEvent::Exit);
    }
    // Read last, so an exit() call from setup, queued work or the exit events still counts.
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
}

Result<void> HeadlessApp::emit(std::string_view event, std::optional<Json> payload) {
    // An invalid name is dropped but still answered with ok, so the result does not show whether
    // anything was recorded.
    if (!valid_event_name(event)) return ok();
    {
        std::lock_guard lock(mutex_);
        events_.push_back(RecordedEvent{std::string(event), std::move(payload)});
    }
    cv_.notify_all();
    return ok();
}

bool HeadlessApp::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

Result<void> HeadlessApp::create_window(const WindowSpec& spec) { return create_window(spec, nullptr); }

Result<void> HeadlessApp::create_window(const WindowSpec& spec, WindowEventHandler on_event) {
    std::lock_guard lock(mutex_);
    if (windows_.find(spec.label) != windows_.end())
        return err("a window with label `" + spec.label + "` already exists");
    windows_.emplace(spec.label, HeadlessWindow{spec, true, true});
    // An empty handler is not stored, since calling it in user_close() would throw.
    if (on_event) window_handlers_.emplace(spec.label, std::move(on_event));
    return ok();
}

Result<void> HeadlessApp::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("window not found");
    it->second.visible = true;
    return ok();
}

Result<void> HeadlessApp::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("window not found");
    it->second.visible = false;
    // A hidden window can't hold the focus, and show_window() does not give it back.
    it->second.focused = false;
    return ok();
}

Result<void> HeadlessApp::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("window not found");
    // Comes after the lookup, so an unknown label leaves the focus where it was.
    for (auto& [_, w] : windows_) w.focused = false;
    it->second.focused = true;
    return ok();
}

Result<void> HeadlessApp::close_window(std::string_view label) {
    if (!window_exists(label)) return err("window not found");
    user_close(label);
    return ok();
}

// Handlers can't stop the close. They are copied because destroy_window() erases their entries
// before Destroyed is sent to the same list.
void HeadlessApp::user_close(std::string_view label) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        if (windows_.find(label) == windows_.end()) return;
        auto [b, e] = window_handlers_.equal_range(label);
        for (auto it = b; it != e; ++it) handlers.push_back(it->second);
    }
    // The view may point into the record that is about to be erased, so the text is copied.
    std::string l(label);
    for (auto& h : handlers) h(WindowEvent{l, WindowEventKind::CloseRequested});
    destroy_window(l);
    for (auto& h : handlers) h(WindowEvent{l, WindowEventKind::Destroyed});
}

void HeadlessApp::destroy_window(const std::string& label) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        window_handlers_.erase(label);
        last = windows_.empty();
    }
    // This is the member function, which just notes a code. It locks mutex_ itself, so it has to
    // be called outside the block above.
    if (last) exit(0);
}

void HeadlessApp::on_window_event(std::string_view label, WindowEventHandler h) {
    std::lock_guard lock(mutex_);
    window_handlers_.emplace(std::string(label), std::move(h));
}

void HeadlessApp::set_permission_handler(PermissionHandler h) {
    std::lock_guard lock(mutex_);
    permission_handler_ = std::move(h);
}

Result<void> HeadlessApp::create_tray(TraySpec spec) {
    std::lock_guard lock(mutex_);
    tray_ = std::move(spec);
    return ok();
}

void HeadlessApp::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
}

// Runs work in the order it was queued. The lock is released around each call, so work may queue
// more, and the loop runs that too before it returns.
void HeadlessApp::drain_main() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (main_queue_.empty()) return;
            fn = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        fn();
    }
}

void HeadlessApp::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first code stays. If a CloseRequested handler calls exit(3) on the last window, the
    // exit(0) from destroy_window() changes nothing and run() returns 3.
    if (!exit_code_) exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

Result<std::filesystem::path> HeadlessApp::data_dir() const {
    // A failure set by fail_data_dir() wins over a configured folder.
    if (data_dir_error_) return err(*data_dir_error_);
    if (data_dir_.empty()) return err("no data folder configured");
    return data_dir_;
}

Result<std::filesystem::path> HeadlessApp::cache_dir() const {
    if (cache_dir_.empty()) return err("no cache folder configured");
    return cache_dir_;
}

Result<std::filesystem::path> HeadlessApp::executable_path() const {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ec.message());
    return p;
}

// The responder is shared, so a command may keep it and answer later from another thread. get()
// waits without a time limit; work the command needs from run_on_main() has to be drained by
// another thread meanwhile.
Result<Json> HeadlessApp::invoke(const std::string& command, const Json& args, const std::string& window) {
    auto responder = std::make_shared<FutureResponder>();
    auto fut = responder->future();
    Invocation call{command, args, window, responder};
    bool handled = command_handler_ && command_handler_(call);
    if (!handled) return err("Command " + command + " not found");
    return fut.get();
}

std::vector<RecordedEvent> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void HeadlessApp::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::optional<RecordedEvent> HeadlessApp::wait_for_event(const std::string& name, int timeout_ms) {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    // Events recorded before the call count too, and the oldest match is returned; call
    // clear_events() first to wait for a new one. The lock is released while waiting, so emit()
    // can get in.
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& e : events_)
            if (e.name == name) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<HeadlessWindow> HeadlessApp::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// No value means that no handler is set, which differs from a handler's answer of false.
std::optional<bool> HeadlessApp::request_permission(const PermissionRequest& req) {
    PermissionHandler h;
    {
        std::lock_guard lock(mutex_);
        h = permission_handler_;
    }
    if (!h) return std::nullopt;
    return h(req);
}

Result<std::filesystem::path> HeadlessApp::page_download(std::string_view page_uri, std::string_view uri,
                                                         std::string_view suggested_name, std::string_view bytes) {
    if (!download_allowed(page_uri, uri, "pallwick")) {
        log_download_refused(uri);
        return err("Download abgewiesen");
    }
    auto path = reserve_in_download_folder(suggested_name);
    if (!path.ok()) {
        log_download_failed(path.error());
        return path;
    }
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves its mark on the stream, and the flush pushes out buffered
    // bytes, so an error at any of the three steps shows here.
    if (!out.flush()) {
        log_download_failed(path->string() + ": Schreiben fehlgeschlagen");
        return err("Schreiben fehlgeschlagen");
    }
    log_download_saved(*path);
    return path;
}

}  // namespace pallwick::shell
