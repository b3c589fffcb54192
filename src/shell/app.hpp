#pragma once
// The desktop shell as the program's start-up sees it: the part the areas
// use (lib/host.hpp) plus what only the composition root configures: the
// command handler, the setup step, run events, web-view permissions and the
// tray. Two forms exist: the GTK/WebKit one (gtk_app.hpp) and a headless one
// for tests (headless_app.hpp).
#include "lib/host.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallwick::shell {

// The shell's own code names the shared types as its own.
using pallwick::CommandHandler;
using pallwick::demangle;
using pallwick::Invocation;
using pallwick::Responder;
using pallwick::ResponderPtr;
using pallwick::StateMissing;
using pallwick::valid_event_name;
using pallwick::WindowEvent;
using pallwick::WindowEventHandler;
using pallwick::WindowEventKind;
using pallwick::WindowSpec;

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

class App : public Host {
public:
    // --- configuration of the run (before run()) ---
    virtual void set_command_handler(CommandHandler h) = 0;
    // Runs on the main thread once the loop is ready and "main" exists.
    // An error ends start-up with "Failed to setup app: {}".
    virtual void set_setup(std::function<Result<void>(App&)> setup) = 0;
    virtual void set_run_event_handler(std::function<void(App&, RunEvent)> h) = 0;
    // Hands the main thread to the event loop; returns the exit code.
    virtual int run() = 0;

    virtual std::optional<Icon> default_window_icon() const = 0;

    // Runs `fn` on the main thread once the main window has first been drawn
    // with its page's content (the page reports its first paint with
    // content; one that does not is waited for a few seconds after its
    // load), at once when that has happened already. Work
    // that can wait (the bridge's warm start) waits for it, so that it does
    // not compete with the first screen. Without a display there is nothing
    // to wait for: it runs at once. Main thread.
    virtual void on_first_paint(std::function<void()> fn) { fn(); }

    // --- web-view permissions: applies to every web view, present and future.
    // Must be called on the main thread.
    virtual void set_permission_handler(PermissionHandler h) = 0;

    // --- tray (main thread) ---
    virtual Result<void> create_tray(TraySpec spec) = 0;
};

}  // namespace pallwick::shell
