#pragma once
// The desktop shell as the rest of the program sees it. Two forms exist: the
// GTK/WebKit one (gtk_app.hpp) and a headless one for tests
// (headless_app.hpp). Areas only ever talk to this interface.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace pallwick::shell {

// A command asked for a state that is not registered: the store, say, when
// it could not be opened. The command table answers the call with this text
// instead of letting the process end.
class StateMissing : public std::runtime_error {
public:
    explicit StateMissing(const std::string& type_name);
};

// Settles one page call exactly once; later calls are ignored.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string error) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// One call from a page to a program command.
struct Invocation {
    std::string command;
    Json args;             // always an object
    std::string window;    // label of the calling window
    ResponderPtr responder;
};

// Answers whether it knew the command. An unknown one is rejected by the
// shell with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

struct WindowSpec {
    std::string label;
    std::string route;  // path on our scheme, e.g. "/chat-window"
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool center = true;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

enum class RunEvent { Ready, ExitRequested, Exit };

enum class PermissionKind {
    UserMediaAudio,       // microphone only
    UserMediaVideo,       // camera only
    UserMediaAudioVideo,  // both
    DisplayCapture,
    Geolocation,
    Notification,
    PointerLock,
    Clipboard,
    DeviceInfo,
    MediaKeySystem,
    WebsiteData,
    Other,
};
struct PermissionRequest {
    std::string window;  // label of the asking window
    std::string page_uri;
    PermissionKind kind;
};
// true: grant; false: refuse. Every request is decided by the handler.
using PermissionHandler = std::function<bool(const PermissionRequest&)>;

struct TrayMenuItem {
    std::string id;
    std::string label;
};
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
struct TrayIconEvent {
    TrayIconEventKind kind;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Released;
};
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<std::uint8_t> icon_rgba;  // square RGBA pixels
    int icon_width = 0;
    int icon_height = 0;
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

// Default window icon carried in the configuration (32x32 RGBA).
struct Icon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

class App {
public:
    virtual ~App() = default;

    // --- configuration of the run (before run()) ---
    virtual void set_command_handler(CommandHandler h) = 0;
    // Runs on the main thread once the loop is ready and "main" exists.
    // An error ends start-up with "Failed to setup app: {}".
    virtual void set_setup(std::function<Result<void>(App&)> setup) = 0;
    virtual void set_run_event_handler(std::function<void(App&, RunEvent)> h) = 0;
    // Hands the main thread to the event loop; returns the exit code.
    virtual int run() = 0;

    // --- identity ---
    virtual std::string identifier() const = 0;
    virtual std::optional<Icon> default_window_icon() const = 0;

    // --- events: any thread; every window gets them in emission order.
    // Names outside [A-Za-z0-9-/:_] are dropped silently.
    virtual Result<void> emit(std::string_view event, std::optional<Json> payload) = 0;

    // --- windows: any thread; carried out on the main thread.
    virtual bool window_exists(std::string_view label) = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    // Builds the window and registers `on_event` for it in the same
    // main-thread step, so that not even a window closed at once can end
    // unseen by its handler.
    virtual Result<void> create_window(const WindowSpec& spec, WindowEventHandler on_event) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> close_window(std::string_view label) = 0;
    virtual void on_window_event(std::string_view label, WindowEventHandler h) = 0;

    // --- web-view permissions: applies to every web view, present and future.
    // Must be called on the main thread.
    virtual void set_permission_handler(PermissionHandler h) = 0;

    // --- tray (main thread) ---
    virtual Result<void> create_tray(TraySpec spec) = 0;

    // --- main loop ---
    virtual void run_on_main(std::function<void()> fn) = 0;  // queued, any thread
    virtual void exit(int code) = 0;                          // any thread
    virtual void restart() = 0;                               // re-exec in place
    // A modal error message that waits until the user closes it; for
    // failures that end the program after the display is up. Without a
    // display there is no one to tell, and it returns at once.
    virtual void show_error_dialog(const std::string& title, const std::string& message) {
        (void)title;
        (void)message;
    }

    // --- paths ---
    virtual Result<std::filesystem::path> data_dir() const = 0;
    virtual Result<std::filesystem::path> cache_dir() const = 0;
    virtual Result<std::filesystem::path> executable_path() const = 0;

    // --- state registry: one object per type, looked up by type ---
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(states_mutex_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
        if (!inserted) fatal_already_managed(typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // A state that is not registered throws StateMissing, which fails the
    // command that asked (CommandTable) and nothing else.
    template <class T>
    std::shared_ptr<T> state() const {
        auto s = try_state<T>();
        if (!s) throw StateMissing(typeid(T).name());
        return s;
    }

protected:
    [[noreturn]] static void fatal_already_managed(const char* mangled);

private:
    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Event names that may travel between windows.
bool valid_event_name(std::string_view name);

// Readable C++ type name for messages.
std::string demangle(const char* mangled);

}  // namespace pallwick::shell
