#pragma once
// The shell without a display: windows are records, events and replies are
// kept for inspection. Commands and start-up code are tested against it.
#include "app.hpp"

#include <condition_variable>
#include <deque>
#include <map>

namespace pallwick::shell {

struct RecordedEvent {
    std::string name;
    std::optional<Json> payload;
};

struct HeadlessWindow {
    WindowSpec spec;
    bool visible = true;
    bool focused = false;
};

class HeadlessApp : public App {
public:
    explicit HeadlessApp(std::filesystem::path data_dir = {}, std::filesystem::path cache_dir = {});

    void set_command_handler(CommandHandler h) override;
    void set_setup(std::function<Result<void>(App&)> setup) override;
    void set_run_event_handler(std::function<void(App&, RunEvent)> h) override;
    // Creates "main", runs setup, drains queued main-thread work, then
    // delivers the exit event. Returns the exit code.
    int run() override;

    std::string identifier() const override { return "de.pallwick.app"; }
    std::optional<Icon> default_window_icon() const override { return icon_; }
    void set_default_window_icon(std::optional<Icon> icon) { icon_ = std::move(icon); }

    Result<void> emit(std::string_view event, std::optional<Json> payload) override;

    bool window_exists(std::string_view label) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> create_window(const WindowSpec& spec, WindowEventHandler on_event) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> close_window(std::string_view label) override;
    void on_window_event(std::string_view label, WindowEventHandler h) override;

    void set_permission_handler(PermissionHandler h) override;
    Result<void> create_tray(TraySpec spec) override;

    void run_on_main(std::function<void()> fn) override;
    void exit(int code) override;
    void restart() override { ++restarts_; }

    Result<std::filesystem::path> data_dir() const override;
    Result<std::filesystem::path> cache_dir() const override;
    Result<std::filesystem::path> executable_path() const override;

    // --- test helpers ---
    // Calls a command as the page would and waits for its answer.
    Result<Json> invoke(const std::string& command, const Json& args = Json::object(),
                        const std::string& window = "main");
    std::vector<RecordedEvent> events() const;
    void clear_events();
    // Waits until an event with this name was emitted (or the time-out ran out).
    std::optional<RecordedEvent> wait_for_event(const std::string& name, int timeout_ms = 2000);
    std::optional<HeadlessWindow> window(std::string_view label) const;
    // Runs work queued with run_on_main on the calling thread.
    void drain_main();
    // Asks the permission handler, as a web view would.
    std::optional<bool> request_permission(const PermissionRequest& req);
    const std::optional<TraySpec>& tray() const { return tray_; }
    // Simulates the user closing a window (close request, then destroy).
    void user_close(std::string_view label);
    std::optional<int> exit_code() const;
    int restarts() const { return restarts_; }
    void fail_data_dir(std::string message) { data_dir_error_ = std::move(message); }
    // A download as the page starts one while the view shows `page_uri`:
    // checked, saved to the download folder and logged as the real shell
    // does; answers where it went.
    Result<std::filesystem::path> page_download(std::string_view page_uri, std::string_view uri,
                                                std::string_view suggested_name, std::string_view bytes);

private:
    void destroy_window(const std::string& label);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    CommandHandler command_handler_;
    std::function<Result<void>(App&)> setup_;
    std::function<void(App&, RunEvent)> run_event_;
    std::map<std::string, HeadlessWindow, std::less<>> windows_;
    std::multimap<std::string, WindowEventHandler, std::less<>> window_handlers_;
    std::vector<RecordedEvent> events_;
    std::deque<std::function<void()>> main_queue_;
    PermissionHandler permission_handler_;
    std::optional<TraySpec> tray_;
    std::optional<Icon> icon_;
    std::optional<int> exit_code_;
    std::optional<std::string> data_dir_error_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    int restarts_ = 0;
};

}  // namespace pallwick::shell
