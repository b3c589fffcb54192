/*
 * Carries the program from its first environment settings to a running shell and handles the
 * events that follow. The states must be registered before the setup step, because setup fetches
 * the guard rails from the shell to load stored permissions into them. Setup then opens the
 * database, builds the tray, writes the lock file and defers the permission handler and the bridge
 * to later callbacks. Failures take two ways out: fatal and fail_start end the process on the
 * spot, while a tray that can't be created is returned to the caller as an error.
 */
#include "app/startup.hpp"

#include "claude/bridge.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "guard/state.hpp"
#include "hooks/state.hpp"
#include "ide/state.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace pallwick::startup {

namespace {
constexpr std::string_view kOwnScheme = "pallwick://";
constexpr const char* kMainWindow = "main";

// Does nothing when the window is gone, so the tray handlers can call it at any time. Showing
// comes before focusing because a hidden window has to be visible first.
void show_main(shell::App& app) {
    if (!app.window_exists(kMainWindow)) return;
    (void)app.show_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
}
}  // namespace

void fatal(std::string_view message) {
    log::err("{}", message);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered log lines
    // could be lost without this.
    std::fflush(nullptr);
    std::_Exit(1);
}

void fail_start(shell::App& app, std::string_view message) {
    log::err("{}", message);
    std::fflush(nullptr);
    // Once the display is up, a line on standard error alone is lost on a
    // user who started us from a menu.
    app.show_error_dialog("Pallwick konnte nicht starten", std::string(message));
    std::_Exit(1);
}

void prepare_environment() {
    // The final 0 tells setenv not to overwrite: a user who exports the variable as "0" keeps "0".
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

void register_states(shell::App& app) {
    app.manage(std::make_shared<claude::ClaudeState>());
    app.manage(std::make_shared<guard::GuardRails>());
    app.manage(hooks::HookManager::with_builtin_hooks());
    app.manage(std::make_shared<ide::IdeConnector>());
}

// The calls to fail_start, including the one inside setup_tray, come before the lock file is
// written. They skip the exit event that would remove it, so a new one placed after that step
// would leave this process's id behind.
Result<void> setup_app(shell::App& app, const std::filesystem::path& lock_path) {
    log::out("🤖 Pallwick gestartet");

    auto data_dir = app.data_dir();
    // fail_start does not return, which is why the result can be dereferenced below without
    // another test.
    if (!data_dir.ok()) fail_start(app, "Konnte App-Datenverzeichnis nicht ermitteln: " + data_dir.error());
    // A directory that can't be created is not reported here; the attempt to open the database
    // inside it follows directly and has its own error path.
    std::error_code ignored;
    std::filesystem::create_directories(*data_dir, ignored);

    auto db_path = *data_dir / "pallwick.db";
    log::out("📦 Datenbank: {}", db_path.string());
    auto db = db::Database::open(db_path);
    if (!db.ok()) fail_start(app, "Datenbank konnte nicht geöffnet werden: " + db.error());
    app.manage(*db);

    guard::load_permanent_permissions(**db, *guard::guard_rails_state(app));

    runtime::spawn([] { log::out("🧠 Initialisiere Gedächtnis-System..."); });

    // An error returns from here at once, so neither the lock file nor the callbacks below come
    // into being.
    PW_TRY(setup_tray(app));
    log::out("🔲 Tray-Icon eingerichtet");

    write_lock_file(lock_path);

    if (app.window_exists(kMainWindow)) app.run_on_main([&app] { connect_permission_handler(app); });

    // The bridge's start (a Node process and its modules) would compete
    // with the window's first screen; it waits until that is drawn.
    app.on_first_paint([&app] { runtime::spawn([&app] { claude::warm_start_bridge(app); }); });
    return ok();
}

void on_run_event(shell::App& app, shell::RunEvent event, const std::filesystem::path& lock_path) {
    (void)app;
    // The servers and the lock file must last as long as the loop, so every other event leaves
    // them alone.
    if (event != shell::RunEvent::Exit) return;
    end_started_programs();
    remove_lock_file(lock_path);
    log::out("🔒 Lock-Datei aufgeräumt, App beendet.");
}

Result<void> setup_tray(shell::App& app) {
    auto icon = app.default_window_icon();
    // A missing icon ends the process, whereas an error from create_tray below goes back through
    // setup_app.
    if (!icon) fail_start(app, "Kein App-Icon konfiguriert");
    shell::TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Pallwick";
    spec.icon_rgba = icon->rgba;
    spec.icon_width = icon->width;
    spec.icon_height = icon->height;
    spec.items = {{"show", "Fenster zeigen"}, {"hide", "Minimieren"}, {"quit", "Beenden"}};
    // Both handlers hold the shell by reference and outlive this function. That works because
    // main_entry never destroys the shell.
    spec.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    spec.on_icon = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
    return app.create_tray(std::move(spec));
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main(app);
    } else if (item_id == "hide") {
        if (app.window_exists(kMainWindow)) (void)app.hide_window(kMainWindow);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    // Acts on the release of the left button; the press of the same click and the other buttons
    // are ignored.
    if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::ButtonState::Released)
        show_main(app);
}

bool on_permission_request(const shell::PermissionRequest& request) {
    // Only the page we ship may reach the microphone; the detached chat
    // window dictates too, so this rule serves every web view.
    bool own_page = request.page_uri.starts_with(kOwnScheme);
    // Both conditions must hold: another scheme asking for the microphone is refused, and so is
    // our own page asking for any other kind of access.
    if (own_page && request.kind == shell::PermissionKind::UserMediaAudio) {
        log::out("🎤 WebKit Permission-Request → erlaubt");
        return true;
    }
    return false;
}

void connect_permission_handler(shell::App& app) {
    app.set_permission_handler(on_permission_request);
    log::out("🎤 WebKit Permission-Handler registriert");
}

}  // namespace pallwick::startup
