/*
 * Runs the GTK main loop around WebKit web views and joins the task queue, windows, page calls,
 * permissions and tray behind one object. make_gtk_app constructs it and sets up the engine in
 * init; run then opens the main window, calls the setup function, starts serving page calls and
 * enters the loop. Window, tray and paint state belongs to the main thread, so public calls that
 * touch it go through the queue and mostly wait for the result. The setup and run-event handlers
 * have to be set before run. An ordinary end passes through request_exit, which destroys the
 * windows and leaves the loop.
 */
#include "gtk_app.hpp"

#include "gtk_automation.hpp"
#include "gtk_downloads.hpp"
#include "gtk_main_queue.hpp"
#include "gtk_page_calls.hpp"
#include "gtk_permissions.hpp"
#include "gtk_windows.hpp"
#include "lib/log.hpp"
#include "lib/restart.hpp"
#include "scheme.hpp"
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace pallwick::shell {

namespace {

// The error text for calls that come too late to be carried out.
constexpr const char* kEndedText = "the application has ended";

// Expects tightly packed RGBA with 8 bits per channel, so a row takes width * 4 bytes: 128 for an
// icon 32 pixels wide. g_bytes_new copies the pixels and the pixbuf keeps its own reference to
// that copy, so the icon need not outlive the call. The caller releases the returned pixbuf.
GdkPixbuf* pixbuf_from(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Serves the page's files from the compiled-in assets under our scheme.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // This is the address of GtkApp's config_, handed over in init, so the app must outlive any
    // request the context still answers.
    const auto& config = *static_cast<const AppConfig*>(data);
    auto served = serve_asset(config.assets, webkit_uri_scheme_request_get_uri(request));
    if (!served.ok()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves into a string on the heap so that the GBytes can point at its data without
    // copying it. The free function deletes the string when the last reference goes, which may be
    // well after this function has returned.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The copy provides the terminating NUL that the C function below needs.
    std::string csp(config.assets.csp);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The response takes over the headers here, which is why they are not released below with the
    // other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The shell as the program sees it: the run, the engine, and the parts in
// the files beside this one put together.
class GtkApp final : public App, public ShellHost {
public:
    // The hooks given to windows_ refer to page_calls_ and permission_handler_, which are
    // constructed after it. That works because they capture only this and look the members up when
    // called; none of them may run during construction.
    explicit GtkApp(AppConfig config)
        : config_(std::move(config)),
          queue_(std::make_shared<MainQueue>()),
          windows_(config_.scheme, Windows::Hooks{
                                       [this](WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
                                           page_calls_.receive(w, value, reply);
                                       },
                                       [this](WebWindow& w, WebKitPermissionRequest* request) {
                                           // The handler is read at the time of each request, so
                                           // one set after the window was opened still applies.
                                           return answer_permission(permission_handler_, w.label,
                                                                    current_uri(w.view), request);
                                       },
                                       [this] { request_exit(0); },
                                       [this](WebWindow& w) {
                                           if (w.label == config_.main_window.label) await_page_paint();
                                       },
                                   }),
          page_calls_(queue_, config_, *this) {
        queue_->set_event_sink([this](const std::vector<PendingEvent>& events) { windows_.deliver_events(events); });
    }

    // The time-out carries a plain pointer to this object and must go first. The queue is closed
    // before the windows are forgotten, and the settings and context are released last, after
    // everything that works with them.
    ~GtkApp() override {
        if (paint_fallback_) g_source_remove(paint_fallback_);
        queue_->close();
        windows_.forget_all();
        if (settings_) g_object_unref(settings_);
        if (context_) g_object_unref(context_);
    }

    Result<void> init() {
        // Read now because Linux appends " (deleted)" to this link's target once the file has been
        // replaced. A failure is no error here: the path stays empty and restart falls back to
        // /proc/self/exe.
        if (auto exe = executable_path(); exe.ok()) started_from_ = exe->string();
        if (!gtk_init_check(nullptr, nullptr)) return err("GTK could not be initialised (no display?)");
        if (config_.default_icon) {
            GdkPixbuf* icon = pixbuf_from(*config_.default_icon);
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
        auto data = data_dir();
        if (!data.ok()) return std::move(data).take_error();
        auto cache = cache_dir();
        if (!cache.ok()) return std::move(cache).take_error();
        // The page keeps its layout choices in localStorage: keep website data.
        WebKitWebsiteDataManager* data_manager =
            webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                            cache->c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data_manager);
        // The context holds its own reference to the data manager.
        g_object_unref(data_manager);

        // WebKit keeps the address of config_ for later requests. It stays valid because the app
        // already sits in its unique_ptr when init runs and is not moved afterwards.
        webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &on_scheme_request, &config_,
                                               nullptr);
        // Secure: microphone, clipboard and crypto.randomUUID need a secure
        // context. CORS-enabled: the page's module imports.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

        watch_page_downloads(context_, windows_);

        settings_ = webkit_settings_new();
        g_object_ref_sink(settings_);
        g_object_set(settings_, "enable-media-stream", TRUE, "enable-mediasource", TRUE,
                     "javascript-can-open-windows-automatically", FALSE, nullptr);
        // Driven by WebDriver (the end-to-end tests); never in ordinary use.
        if (Automation::requested()) {
            // Must happen before the first window opens, as open_window takes the presence of
            // automation_ as the sign that a window is to be automated.
            automation_.emplace(config_.product_name, config_.version, config_.main_window.label, windows_);
            automation_->allow(context_, settings_);
        }
        windows_.set_engine(context_, settings_);
        return ok();
    }

    // --- configuration of the run ---
    void set_command_handler(CommandHandler h) override { page_calls_.set_handler(std::move(h)); }
    void set_setup(std::function<Result<void>(App&)> setup) override { setup_ = std::move(setup); }
    void set_run_event_handler(std::function<void(App&, RunEvent)> h) override { run_event_ = std::move(h); }

    // The main window exists before Ready is sent and setup runs, so both can use it. If the
    // window or the setup fails, the result is 1 and no Exit event is sent.
    int run() override {
        auto main = open_window(config_.main_window);
        if (!main.ok()) {
            log::err("Failed to create the main window: {}", main.error());
            return 1;
        }
        run_event(RunEvent::Ready);
        if (setup_) {
            auto r = setup_(*this);
            if (!r.ok()) {
                log::err("Failed to setup app: {}", r.error());
                return 1;
            }
        }
        // Serving starts only after setup has succeeded, so that page calls meet a program that is
        // ready for them.
        page_calls_.start_serving();
        // Setup or the Ready handler may already have asked to exit. There was no loop to quit
        // then, so entering it now would wait for a quit that has already been requested.
        if (!exiting_) {
            looping_ = true;
            gtk_main();
            looping_ = false;
        }
        // Closed before the Exit event, so the handler runs when the queue is already shut.
        queue_->close();
        run_event(RunEvent::Exit);
        return exit_code_;
    }

    // --- identity ---
    std::string identifier() const override { return config_.identifier; }
    std::optional<Icon> default_window_icon() const override { return config_.default_icon; }

    // --- events ---
    Result<void> emit(std::string_view event, std::optional<Json> payload) override {
        // A name that fails the check is dropped silently and the caller still sees success.
        if (!valid_event_name(event)) return ok();
        // The replace handler turns invalid UTF-8 into replacement characters, where the default
        // would throw. The indent of -1 gives compact text, and a missing payload becomes the JSON
        // value null.
        std::string text = payload ? payload->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
        bool posted = queue_->post_event(PendingEvent{std::string(event), std::move(text)});
        if (!posted) return err(kEndedText);
        return ok();
    }

    // --- windows ---
    bool window_exists(std::string_view label) override {
        // Capturing by reference is possible because the caller waits for the task; the final
        // false is the answer when it cannot be run.
        return queue_->run_and_wait([&] { return windows_.exists(label); }, false);
    }

    Result<void> create_window(const WindowSpec& spec) override { return create_window(spec, nullptr); }

    Result<void> create_window(const WindowSpec& spec, WindowEventHandler on_event) override {
        // Opening the window and adding the handler form one main-thread task, so no other queued
        // task can come between them and act on the window before the handler is there.
        return queue_->run_and_wait(
            [&]() -> Result<void> {
                PW_TRY(open_window(spec));
                if (on_event) windows_.add_handler(spec.label, std::move(on_event));
                return ok();
            },
            Result<void>(err(kEndedText)));
    }

    Result<void> show_window(std::string_view label) override {
        return with_window(label, [](WebWindow& w) { gtk_widget_show(w.window); });
    }
    Result<void> hide_window(std::string_view label) override {
        return with_window(label, [](WebWindow& w) { gtk_widget_hide(w.window); });
    }
    Result<void> focus_window(std::string_view label) override {
        return with_window(label, [](WebWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }
    Result<void> close_window(std::string_view label) override {
        // As if the user had closed it: close request, then destruction.
        return with_window(label, [](WebWindow& w) { gtk_window_close(GTK_WINDOW(w.window)); });
    }

    void show_error_dialog(const std::string& title, const std::string& message) override {
        // gtk_dialog_run spins a nested loop until the user answers, so the caller waits that long
        // while the windows go on being served. Without a main window the dialog has no parent.
        queue_->run_and_wait(
            [&] {
                WebWindow* main = windows_.find(config_.main_window.label);
                GtkWindow* parent = main ? GTK_WINDOW(main->window) : nullptr;
                GtkWidget* d = error_dialog(parent, title, message);
                gtk_dialog_run(GTK_DIALOG(d));
                gtk_widget_destroy(d);
                return true;
            },
            false);
    }

    void on_window_event(std::string_view label, WindowEventHandler h) override {
        queue_->run_and_wait(
            [&] {
                // The label is copied since the handler is kept longer than the caller's view of
                // the text. No check is made that such a window exists.
                windows_.add_handler(std::string(label), std::move(h));
                return true;
            },
            false);
    }

    // --- the main window's first paint ---
    void on_first_paint(std::function<void()> fn) override {
        queue_->run_and_wait(
            [&] {
                // The flag is tested and the list extended on the main thread, where first_painted
                // also runs, so a callback cannot slip in between and be lost. After the first
                // paint fn runs at once, before this call returns.
                if (first_painted_)
                    fn();
                else
                    first_paint_.push_back(std::move(fn));
                return true;
            },
            false);
    }

    // The main window's page reports the first paint that shows its
    // content; its bare background comes earlier and is no first screen.
    void page_painted(std::string_view label) override {
        // Reports from other windows do not count.
        if (label != config_.main_window.label) return;
        if (WebWindow* w = windows_.find(label)) watch_first_paint(*w);
    }

    // A page that never reports it (it failed to load, or the engine keeps
    // no paint timing) must not hold back what waits: a while after its
    // load, the next frame counts.
    void await_page_paint() {
        // One time-out is enough: a further load while it is pending does not push it back, and
        // after the first paint none is started.
        if (first_painted_ || paint_fallback_) return;
        paint_fallback_ = g_timeout_add(kPaintFallbackMs, &GtkApp::on_paint_fallback, this);
    }

    static gboolean on_paint_fallback(gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // Cleared before anything else, because returning G_SOURCE_REMOVE already ends this source
        // and first_painted would otherwise try to remove it a second time. If the main window is
        // gone, the waiting callbacks run anyway.
        self->paint_fallback_ = 0;
        if (WebWindow* w = self->windows_.find(self->config_.main_window.label)) self->watch_first_paint(*w);
        else self->first_painted();
        return G_SOURCE_REMOVE;
    }

    // The first frame GTK draws of the main window once its page has drawn
    // its content: what waited for it may start now.
    void watch_first_paint(WebWindow& w) {
        // The page's report and the time-out can both arrive; whichever comes second finds the
        // clock being watched, or the paint done, and changes nothing.
        if (first_painted_ || paint_clock_) return;
        // A widget that is not realised yet has no frame clock. With no frame to wait for, the
        // paint then counts as done.
        GdkFrameClock* clock = gtk_widget_get_frame_clock(w.window);
        if (!clock) {
            first_painted();
            return;
        }
        // The extra reference keeps the clock alive until on_after_paint has disconnected from it,
        // even if the window lets go of it earlier.
        paint_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
        paint_watch_ = g_signal_connect(paint_clock_, "after-paint", G_CALLBACK(&GtkApp::on_after_paint), this);
        // The reported frame may be on screen already: one more is asked for.
        gtk_widget_queue_draw(w.window);
    }

    static void on_after_paint(GdkFrameClock*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // The signal comes with each frame, but only one is wanted. Disconnecting needs the clock,
        // so its reference is dropped afterwards.
        g_signal_handler_disconnect(self->paint_clock_, self->paint_watch_);
        g_object_unref(self->paint_clock_);
        self->paint_clock_ = nullptr;
        self->first_painted();
    }

    // Runs the waiting callbacks once, however many ways lead here. The flag is set first, so a
    // callback that registers another through on_first_paint has it run at once.
    void first_painted() {
        if (first_painted_) return;
        first_painted_ = true;
        // The paint may have come before the time-out, which has nothing left to do.
        if (paint_fallback_) g_source_remove(paint_fallback_);
        paint_fallback_ = 0;
        // The list is moved out before the calls, so nothing a callback does to first_paint_ can
        // disturb the loop.
        auto waiting = std::move(first_paint_);
        first_paint_.clear();
        for (auto& fn : waiting) fn();
    }

    // --- permissions ---
    void set_permission_handler(PermissionHandler h) override {
        // Set on the main thread, as the windows' permission hook reads it there.
        queue_->run_and_wait(
            [&] {
                permission_handler_ = std::move(h);
                return true;
            },
            false);
    }

    // --- tray ---
    Result<void> create_tray(TraySpec spec) override {
        auto cache = cache_dir();
        if (!cache.ok()) return std::move(cache).take_error();
        return queue_->run_and_wait(
            [&]() -> Result<void> {
                // The id is copied before spec is moved from, since it is still needed as the key.
                std::string id = spec.id;
                auto tray = Tray::create(std::move(spec), *cache);
                if (!tray.ok()) return std::move(tray).take_error();
                // A tray with the same id is replaced, and the old one is destroyed only after the
                // new one has been created. When creation fails, the old tray stays.
                trays_[id] = std::move(tray).value();
                return ok();
            },
            Result<void>(err(kEndedText)));
    }

    // --- main loop ---
    void run_on_main(std::function<void()> fn) override { queue_->post(std::move(fn)); }

    // On the main thread the exit takes effect before this returns. From other threads it is only
    // queued, so the caller goes on running for a while and must not rely on the windows being
    // gone.
    void exit(int code) override {
        if (queue_->on_main())
            request_exit(code);
        else
            queue_->post([this, code] { request_exit(code); });
    }

    void restart() override {
        // The same command line and environment: an AppImage or a wrapper
        // must still name the same target after the restart. The file is
        // named by its path, not by /proc/self/exe: after an update that
        // link still leads to the old, replaced program. An AppImage is
        // started anew as a whole, since its mounted program is the old one.
        std::string target = started_from_;
        if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) target = appimage;
        if (target.empty()) target = "/proc/self/exe";
        // A successful exec does not come back, so any return counts as failure: the reason is
        // logged and the program ends with code 1 instead of carrying on half restarted.
        std::string failure = exec_in_place(target);
        log::err("Neustart fehlgeschlagen: {}", failure);
        exit(1);
    }

    // --- paths ---
    Result<std::filesystem::path> data_dir() const override {
        // GLib follows XDG_DATA_HOME here and otherwise uses ~/.local/share, so the result is for
        // example ~/.local/share/<identifier>. The folder is only named, not created.
        const char* base = g_get_user_data_dir();
        if (!base || !*base) return err("the user's data folder is unknown");
        return std::filesystem::path(base) / config_.identifier;
    }
    Result<std::filesystem::path> cache_dir() const override {
        const char* base = g_get_user_cache_dir();
        if (!base || !*base) return err("the user's cache folder is unknown");
        return std::filesystem::path(base) / config_.identifier;
    }
    Result<std::filesystem::path> executable_path() const override {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return err(ec.message());
        return p;
    }

    // --- ShellHost: what the shell's own commands use ---
    Result<void> open_external(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            // The message is copied before the GError that owns it is freed.
            std::string msg = error ? error->message : "no program opens " + url;
            if (error) g_error_free(error);
            return err(msg);
        }
        return ok();
    }

private:
    template <class F>
    Result<void> with_window(std::string_view label, F&& fn) {
        // The lookup and the action share one main-thread task, so the window cannot be destroyed
        // between them. The pointer must not be kept beyond fn.
        return queue_->run_and_wait(
            [&]() -> Result<void> {
                WebWindow* w = windows_.find(label);
                if (!w) return err("window not found");
                fn(*w);
                return ok();
            },
            Result<void>(err(kEndedText)));
    }

    void run_event(RunEvent e) {
        if (run_event_) run_event_(*this, e);
    }

    // Main thread only.
    void request_exit(int code) {
        // The first request decides the code. After exit(3), destroying the windows may trigger
        // the hook that calls request_exit(0); exiting_ is already set by then, so the 3 stays and
        // destroy_all is not entered again.
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        run_event(RunEvent::ExitRequested);
        windows_.destroy_all();
        // Outside the loop there is nothing to quit; run checks exiting_ before it would enter.
        if (looping_) gtk_main_quit();
    }

    // Under a driver every window is automated, so that a test can switch
    // to it; without one none is.
    Result<void> open_window(const WindowSpec& spec) {
        // Labels are the key for every lookup, so a second window under the same one is turned
        // away.
        if (windows_.exists(spec.label)) return err("a window with label `" + spec.label + "` already exists");
        // A window opened now could come after destroy_all and be left over.
        if (exiting_) return err(kEndedText);
        return windows_.open(spec, automation_.has_value());
    }

    // Declared first because windows_ and page_calls_ are built from it, and members are
    // initialised in the order of their declaration.
    AppConfig config_;
    std::shared_ptr<MainQueue> queue_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    std::string started_from_;  // the program file's path at start

    std::function<Result<void>(App&)> setup_;
    std::function<void(App&, RunEvent)> run_event_;

    // Main thread only.
    Windows windows_;
    PageCalls page_calls_;
    // Holds a value only when a driver was requested at start.
    std::optional<Automation> automation_;
    PermissionHandler permission_handler_;
    std::map<std::string, std::unique_ptr<Tray>> trays_;
    // Once set it is not reset, so an exit cannot be called off.
    bool exiting_ = false;
    // True only while gtk_main runs; it tells request_exit whether there is a loop to quit.
    bool looping_ = false;
    int exit_code_ = 0;
    bool first_painted_ = false;
    std::vector<std::function<void()>> first_paint_;  // waiting for it
    // Not null exactly while on_after_paint is connected; the app then owns one reference.
    GdkFrameClock* paint_clock_ = nullptr;           // watched for it
    gulong paint_watch_ = 0;
    guint paint_fallback_ = 0;  // the time-out for a page that does not report
    // In milliseconds, so the fallback comes 3 seconds after the load.
    static constexpr guint kPaintFallbackMs = 3000;
};

}  // namespace

// Only builds the dialog; the caller runs and destroys it. The parent may be null.
GtkWidget* error_dialog(GtkWindow* parent, const std::string& title, const std::string& message) {
    // The message goes through "%s" so that a percent sign in it is not read as a format. No stock
    // buttons are used, since the one below has its own label.
    GtkWidget* d =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), "_Schließen", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    return d;
}

// Construction and init are separate so that a failed start comes back as an error value. The
// half-built app is destroyed on that path, which is why the destructor checks each engine pointer
// for null.
Result<std::unique_ptr<App>> make_gtk_app(AppConfig config) {
    auto app = std::make_unique<GtkApp>(std::move(config));
    auto r = app->init();
    if (!r.ok()) return std::move(r).take_error();
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace pallwick::shell
