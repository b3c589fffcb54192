#include "gtk_app.hpp"

#include "access.hpp"
#include "bridge.hpp"
#include "downloads.hpp"
#include "lib/log.hpp"
#include "lib/restart.hpp"
#include "lib/text.hpp"
#include "page_script.hpp"
#include "policy.hpp"
#include "scheme.hpp"
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <variant>
#include <vector>

namespace pallwick::shell {

namespace {

constexpr const char* kMessageChannel = "pallwick";
constexpr const char* kEndedText = "the application has ended";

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

    MainQueue() : main_thread_(std::this_thread::get_id()) {}

    bool on_main() const { return std::this_thread::get_id() == main_thread_; }

    // Set once, before the loop runs.
    void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

    // False once the loop has ended; the work is then dropped.
    bool post(std::function<void()> fn) { return push(Item{std::move(fn)}); }
    bool post_event(PendingEvent event) { return push(Item{std::move(event)}); }

    // Nothing waits: work done on the main thread now cannot overtake any.
    bool idle() {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    // After this nothing runs any more; waiting callers get their error.
    void close() {
        std::deque<Item> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
    }

private:
    using Item = std::variant<std::function<void()>, PendingEvent>;

    bool push(Item item) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        if (!scheduled_) {
            scheduled_ = true;
            auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, self,
                            [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
        }
        return true;
    }

    static gboolean drain(gpointer data) {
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
            send_events();
            std::get<std::function<void()>>(item)();
        }
        send_events();
        return G_SOURCE_REMOVE;
    }

    std::thread::id main_thread_;
    EventSink sink_;
    std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// Settles one page call through WebKit's reply object, on the main thread.
// The engine's objects are let go in the same main-loop job that answers,
// so that whichever thread drops the last reference posts nothing more.
class PageResponder final : public Responder {
public:
    PageResponder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
        : queue_(std::move(queue)), held_{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))} {}

    ~PageResponder() override {
        // Only a call that was never answered still holds them.
        if (settled_.load()) return;
        if (queue_->on_main())
            held_.release();
        else
            queue_->post([held = held_] { held.release(); });  // after the loop ended the process is going anyway
    }

    void resolve(Json value) override { settle(encode_reply(Result<Json>(std::move(value)))); }
    void reject(std::string error) override { settle(encode_reply(Result<Json>(err(std::move(error))))); }

private:
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        void send(const std::string& text) const {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            release();
        }
        void release() const {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };

    void settle(std::string text) {
        if (settled_.exchange(true)) return;
        // An answer given on the main thread still waits behind events
        // queued before it.
        if (queue_->on_main() && queue_->idle()) {
            held_.send(text);
            return;
        }
        queue_->post([held = held_, text = std::move(text)] { held.send(text); });
    }

    std::shared_ptr<MainQueue> queue_;
    const Held held_;
    std::atomic<bool> settled_{false};
};

class GtkApp;

struct WebWindow {
    GtkApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Subscriptions subscriptions;
    // Held only by the script injected into this view's main frame.
    std::string page_key = new_page_key();
};

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string current_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video) return PermissionKind::UserMediaAudioVideo;
        if (video) return PermissionKind::UserMediaVideo;
        if (audio) return PermissionKind::UserMediaAudio;
        return PermissionKind::Other;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notification;
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::DeviceInfo;
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::MediaKeySystem;
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::WebsiteData;
    return PermissionKind::Other;
}

GdkPixbuf* pixbuf_from(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

class GtkApp final : public App, public ShellHost {
public:
    explicit GtkApp(AppConfig config) : config_(std::move(config)), queue_(std::make_shared<MainQueue>()) {
        queue_->set_event_sink([this](const std::vector<PendingEvent>& events) { deliver_events(events); });
    }

    ~GtkApp() override {
        queue_->close();
        for (auto& [label, w] : windows_) forget_window(*w);
        if (settings_) g_object_unref(settings_);
        if (context_) g_object_unref(context_);
    }

    Result<void> init() {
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
        g_object_unref(data_manager);

        webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkApp::on_scheme_request, this,
                                               nullptr);
        // Secure: microphone, clipboard and crypto.randomUUID need a secure
        // context. CORS-enabled: the page's module imports.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

        g_signal_connect(context_, "download-started", G_CALLBACK(&GtkApp::on_download_started), this);

        if (std::getenv("WEBKIT_INSPECTOR_SERVER")) {
            automation_ = true;
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
        }

        settings_ = webkit_settings_new();
        g_object_ref_sink(settings_);
        g_object_set(settings_, "enable-media-stream", TRUE, "enable-mediasource", TRUE,
                     "javascript-can-open-windows-automatically", FALSE, nullptr);
        // Driven by WebDriver (the end-to-end tests), the engine's own test
        // microphone stands in for a real one; never in ordinary use.
        if (automation_) g_object_set(settings_, "enable-mock-capture-devices", TRUE, nullptr);
        return ok();
    }

    // --- configuration of the run ---
    void set_command_handler(CommandHandler h) override { command_handler_ = std::move(h); }
    void set_setup(std::function<Result<void>(App&)> setup) override { setup_ = std::move(setup); }
    void set_run_event_handler(std::function<void(App&, RunEvent)> h) override { run_event_ = std::move(h); }

    int run() override {
        auto main = open_window(config_.main_window, automation_);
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
        serve_held_calls();
        if (!exiting_) {
            looping_ = true;
            gtk_main();
            looping_ = false;
        }
        queue_->close();
        run_event(RunEvent::Exit);
        return exit_code_;
    }

    // --- identity ---
    std::string identifier() const override { return config_.identifier; }
    std::optional<Icon> default_window_icon() const override { return config_.default_icon; }

    // --- events ---
    Result<void> emit(std::string_view event, std::optional<Json> payload) override {
        if (!valid_event_name(event)) return ok();
        std::string text = payload ? payload->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
        bool posted = queue_->post_event(PendingEvent{std::string(event), std::move(text)});
        if (!posted) return err(kEndedText);
        return ok();
    }

    // --- windows ---
    bool window_exists(std::string_view label) override {
        return on_main([&] { return windows_.count(std::string(label)) > 0; }, false);
    }

    Result<void> create_window(const WindowSpec& spec) override { return create_window(spec, nullptr); }

    Result<void> create_window(const WindowSpec& spec, WindowEventHandler on_event) override {
        return on_main(
            [&]() -> Result<void> {
                // Under a driver every window is automated, so that a test can
                // switch to it; without one this is false.
                PW_TRY(open_window(spec, automation_));
                if (on_event) window_handlers_.emplace(spec.label, std::move(on_event));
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
        on_main(
            [&] {
                auto it = windows_.find(config_.main_window.label);
                GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
                GtkWidget* d = error_dialog(parent, title, message);
                gtk_dialog_run(GTK_DIALOG(d));
                gtk_widget_destroy(d);
                return true;
            },
            false);
    }

    void on_window_event(std::string_view label, WindowEventHandler h) override {
        on_main(
            [&] {
                window_handlers_.emplace(std::string(label), std::move(h));
                return true;
            },
            false);
    }

    // --- permissions ---
    void set_permission_handler(PermissionHandler h) override {
        on_main(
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
        return on_main(
            [&]() -> Result<void> {
                std::string id = spec.id;
                auto tray = Tray::create(std::move(spec), *cache);
                if (!tray.ok()) return std::move(tray).take_error();
                trays_[id] = std::move(tray).value();
                return ok();
            },
            Result<void>(err(kEndedText)));
    }

    // --- main loop ---
    void run_on_main(std::function<void()> fn) override { queue_->post(std::move(fn)); }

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
        std::string failure = exec_in_place(target);
        log::err("Neustart fehlgeschlagen: {}", failure);
        exit(1);
    }

    // --- paths ---
    Result<std::filesystem::path> data_dir() const override {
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
            std::string msg = error ? error->message : "no program opens " + url;
            if (error) g_error_free(error);
            return err(msg);
        }
        return ok();
    }

private:
    // Runs fn on the main thread and waits for it; directly when already there.
    template <class F, class R>
    R on_main(F&& fn, R ended) {
        if (queue_->on_main()) return fn();
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        if (!queue_->post([&fn, done] { done->set_value(fn()); })) return ended;
        try {
            return result.get();
        } catch (const std::future_error&) {
            return ended;  // the loop ended before it got to us
        }
    }

    template <class F>
    Result<void> with_window(std::string_view label, F&& fn) {
        return on_main(
            [&]() -> Result<void> {
                auto it = windows_.find(std::string(label));
                if (it == windows_.end()) return err("window not found");
                fn(*it->second);
                return ok();
            },
            Result<void>(err(kEndedText)));
    }

    void run_event(RunEvent e) {
        if (run_event_) run_event_(*this, e);
    }

    void request_exit(int code) {
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        run_event(RunEvent::ExitRequested);
        std::vector<GtkWidget*> open;
        for (auto& [_, w] : windows_) open.push_back(w->window);
        for (GtkWidget* w : open) gtk_widget_destroy(w);
        if (looping_) gtk_main_quit();
    }

    // --- windows (main thread) ---
    Result<void> open_window(const WindowSpec& spec, bool automated) {
        if (windows_.count(spec.label)) return err("a window with label `" + spec.label + "` already exists");
        if (exiting_) return err(kEndedText);
        auto w = std::make_unique<WebWindow>();
        w->app = this;
        w->label = spec.label;

        // One content manager per view: the message tells us its window.
        w->content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageChannel,
                                                                               nullptr);
        g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                         G_CALLBACK(&GtkApp::on_page_message), w.get());
        std::string leader_with_it = leader_label(
            [&](std::string_view l) { return l == spec.label || windows_.count(std::string(l)) > 0; });
        install_page_script(*w, leader_with_it == spec.label);

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               w->content, "settings", settings_, "is-controlled-by-automation",
                                               automated ? TRUE : FALSE, nullptr));
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(&GtkApp::on_create), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated),
                         w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), w.get());
        g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkApp::on_permission_request), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
        if (spec.min_size) {
            GdkGeometry hints{};
            hints.min_width = spec.min_size->first;
            hints.min_height = spec.min_size->second;
            gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (spec.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkApp::on_delete), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApp::on_destroy), w.get());
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), w.get());

        webkit_web_view_load_uri(w->view, page_url(config_.scheme, spec.route).c_str());
        gtk_widget_show_all(w->window);
        windows_.emplace(spec.label, std::move(w));
        update_leader();
        return ok();
    }

    void install_page_script(WebWindow& w, bool leader) {
        webkit_user_content_manager_remove_all_scripts(w.content);
        std::string source = page_script(w.label, leader, w.page_key);
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w.content, script);
        webkit_user_script_unref(script);
    }

    // Disconnects everything that points at `w`; the widgets go with GTK.
    void forget_window(WebWindow& w) {
        if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
        if (w.window) g_signal_handlers_disconnect_by_data(w.window, &w);
        if (w.content) {
            g_signal_handlers_disconnect_by_data(w.content, &w);
            webkit_user_content_manager_unregister_script_message_handler(w.content, kMessageChannel);
            g_object_unref(w.content);
            w.content = nullptr;
        }
    }

    void update_leader() {
        std::string leader = leader_label([&](std::string_view l) { return windows_.count(std::string(l)) > 0; });
        if (leader == leader_) return;
        leader_ = leader;
        for (auto& [label, w] : windows_) {
            install_page_script(*w, label == leader_);  // for the next document
            call_page(*w, "__pallwick_leader(leader)", leader_arg(label == leader_));
        }
    }

    static GVariant* leader_arg(bool leader) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        // Arguments travel as texts; the page reads them as JSON.
        g_variant_builder_add(&b, "{sv}", "leader", g_variant_new_string(leader ? "true" : "false"));
        return g_variant_builder_end(&b);
    }

    // Values reach the page as arguments of a fixed function body, never as
    // script text.
    void call_page(WebWindow& w, const char* body, GVariant* args) {
        if (!is_page_uri(current_uri(w.view), config_.scheme)) {
            g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        webkit_web_view_call_async_javascript_function(w.view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    }

    // One call into each page for a run of events, in their order; the
    // page reads the list as one JSON text.
    void deliver_events(const std::vector<PendingEvent>& events) {
        for (auto& [_, w] : windows_) {
            std::string list;
            for (const auto& e : events) {
                if (!w->subscriptions.wants(e.name)) continue;
                list += list.empty() ? "[[\"" : ",[\"";
                list += e.name;  // a valid event name needs no escaping
                list += "\",";
                list += e.payload;
                list += ']';
            }
            if (list.empty()) continue;
            list += ']';
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "events", g_variant_new_take_string(g_strndup(list.data(), list.size())));
            call_page(*w, "__pallwick_receive(events)", g_variant_builder_end(&b));
        }
    }

    void fire_window_event(const std::string& label, WindowEventKind kind) {
        std::vector<WindowEventHandler> handlers;
        auto [b, e] = window_handlers_.equal_range(label);
        for (auto it = b; it != e; ++it) handlers.push_back(it->second);
        for (auto& h : handlers) h(WindowEvent{label, kind});
    }

    // --- signal handlers ---
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        auto served = serve_asset(self->config_.assets, webkit_uri_scheme_request_get_uri(request));
        if (!served.ok()) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string csp(self->config_.assets.csp);
        soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
        if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        GtkApp& self = *w.app;
        auto responder = std::make_shared<PageResponder>(self.queue_, reply, jsc_value_get_context(value));
        // Only a page of our own scheme may talk to the native side; frames
        // are excluded by the page's policy and by injecting into the top
        // frame only.
        if (!is_page_uri(current_uri(w.view), self.config_.scheme)) {
            responder->reject("messages are only accepted from the program's own page");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            responder->reject("invalid page message: not a text");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        auto call = parse_page_message(text ? text : "");
        g_free(text);
        if (!call.ok()) {
            responder->reject(call.error());
            return TRUE;
        }
        // The engine does not say which frame sent a message; the key does.
        if (!same_key(call->key, w.page_key)) {
            responder->reject("messages are only accepted from the main frame of the program's own page");
            return TRUE;
        }
        if (is_shell_command(call->command)) {
            auto allowed = check_access(self.config_.access_rules, w.label, call->command);
            if (!allowed.ok()) {
                responder->reject(allowed.error());
                return TRUE;
            }
            auto r = run_shell_command(call->command, call->args, w.subscriptions, self);
            if (r.ok())
                responder->resolve(std::move(r).value());
            else
                responder->reject(r.error());
            return TRUE;
        }
        Invocation invocation{call->command, std::move(call->args), w.label, responder};
        // The page loads while setup still runs (a failure dialog runs the
        // loop): its calls wait until the states they need are registered,
        // and a start that fails never serves them.
        if (!self.serving_) {
            self.hold(std::move(invocation));
            return TRUE;
        }
        self.serve(invocation);
        return TRUE;
    }

    void serve(Invocation& invocation) {
        bool handled = command_handler_ && command_handler_(invocation);
        if (!handled) invocation.responder->reject("Command " + invocation.command + " not found");
    }

    // A page that keeps calling while a failure dialog waits for the user
    // must not grow the list without end.
    static constexpr std::size_t kMaxHeldCalls = 1000;

    void hold(Invocation invocation) {
        if (held_.size() >= kMaxHeldCalls) {
            invocation.responder->reject("Pallwick ist noch nicht bereit: der Start ist nicht abgeschlossen");
            return;
        }
        held_.push_back(std::move(invocation));
    }

    void serve_held_calls() {
        serving_ = true;
        auto held = std::move(held_);
        held_.clear();
        for (auto& invocation : held) serve(invocation);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                            : NavigationKind::Navigation;
        // Our page saves its exports by following a link to a blob it made
        // (WebKit asks for a link with a file name as for a new window):
        // that is a download, never a navigation or a window.
        if (is_page_blob(uri ? uri : "", w.app->config_.scheme) &&
            is_page_uri(current_uri(w.view), w.app->config_.scheme)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        if (allow_navigation(kind, uri ? uri : "", w.app->config_.scheme)) {
            webkit_policy_decision_use(decision);
        } else {
            log::err("⚠️ Navigation abgewiesen ({}): {}", w.label, uri ? uri : "");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // --- page downloads ---
    static constexpr const char* kDownloadPath = "pallwick-download-path";

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        WebKitWebView* view = webkit_download_get_web_view(download);
        bool ours = false;
        for (auto& [_, w] : self->windows_) ours = ours || w->view == view;
        std::string page = ours ? current_uri(view) : std::string();
        if (!ours || !download_allowed(page, uri ? uri : "", self->config_.scheme)) {
            log_download_refused(text::quote_preview(uri ? uri : ""));
            webkit_download_cancel(download);
            return;
        }
        g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkApp::on_download_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(&GtkApp::on_download_failed), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(&GtkApp::on_download_finished), nullptr);
    }

    static gboolean on_download_destination(WebKitDownload* download, const char* suggested, gpointer) {
        auto path = reserve_in_download_folder(suggested ? suggested : "");
        if (!path.ok()) {
            log_download_failed(path.error());
            webkit_download_cancel(download);
            return TRUE;
        }
        g_object_set_data_full(G_OBJECT(download), kDownloadPath, g_strdup(path->c_str()), g_free);
        gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        // The file was just created empty for this download; writing over it
        // replaces nothing of the user's.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, file_uri);
        g_free(file_uri);
        return TRUE;
    }

    static void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
        auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPath));
        // A download we cancelled for want of a file was logged already.
        if (!reserved && error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
            return;
        log_download_failed(error ? error->message : "unbekannter Fehler");
        // Our empty placeholder goes; anything else there is left alone.
        if (reserved) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(reserved, ec) && std::filesystem::file_size(reserved, ec) == 0)
                std::filesystem::remove(reserved, ec);
            g_object_set_data(G_OBJECT(download), kDownloadPath, nullptr);
        }
    }

    static void on_download_finished(WebKitDownload* download, gpointer) {
        // "finished" also follows a failure, which cleared the path.
        if (auto* saved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPath)))
            log_download_saved(saved);
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        log::err("⚠️ Web-Prozess von Fenster {} beendet, lade neu", w.label);
        webkit_web_view_reload(view);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        // A page's subscriptions end with its document.
        if (event == WEBKIT_LOAD_COMMITTED) w.subscriptions.clear();
        // The script carries the flag from when it was installed; a change
        // during the load would otherwise go unnoticed.
        if (event == WEBKIT_LOAD_FINISHED)
            w.app->call_page(w, "__pallwick_leader(leader)", leader_arg(w.label == w.app->leader_));
    }

    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        PermissionHandler& handler = w.app->permission_handler_;
        if (!handler) return FALSE;  // WebKit's default handling
        PermissionRequest req{w.label, current_uri(view), permission_kind(request)};
        if (handler(req))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        w.app->fire_window_event(w.label, WindowEventKind::CloseRequested);
        return FALSE;  // go on closing
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        GtkApp& self = *w.app;
        std::string label = w.label;
        self.forget_window(w);
        self.windows_.erase(label);  // `w` is gone from here on
        self.update_leader();
        self.fire_window_event(label, WindowEventKind::Destroyed);
        self.window_handlers_.erase(label);
        if (self.windows_.empty()) self.request_exit(0);
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        w.app->fire_window_event(w.label, WindowEventKind::Focused);
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto& w = *static_cast<WebWindow*>(data);
        w.app->fire_window_event(w.label, WindowEventKind::Unfocused);
        return FALSE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->config_.product_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
    }

    // The driver drives the main window's view, which was built for it.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        auto it = self->windows_.find(self->config_.main_window.label);
        return it == self->windows_.end() ? nullptr : it->second->view;
    }

    AppConfig config_;
    std::shared_ptr<MainQueue> queue_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    bool automation_ = false;
    std::string started_from_;  // the program file's path at start

    CommandHandler command_handler_;
    std::function<Result<void>(App&)> setup_;
    std::function<void(App&, RunEvent)> run_event_;
    PermissionHandler permission_handler_;

    // Main thread only.
    std::map<std::string, std::unique_ptr<WebWindow>> windows_;
    std::multimap<std::string, WindowEventHandler> window_handlers_;
    std::map<std::string, std::unique_ptr<Tray>> trays_;
    std::string leader_;
    bool exiting_ = false;
    bool looping_ = false;
    bool serving_ = false;        // setup has returned: page calls reach the handler
    std::vector<Invocation> held_;  // page calls that came before that
    int exit_code_ = 0;
};

}  // namespace

GtkWidget* error_dialog(GtkWindow* parent, const std::string& title, const std::string& message) {
    GtkWidget* d =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), "_Schließen", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    return d;
}

Result<std::unique_ptr<App>> make_gtk_app(AppConfig config) {
    auto app = std::make_unique<GtkApp>(std::move(config));
    auto r = app->init();
    if (!r.ok()) return std::move(r).take_error();
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace pallwick::shell
