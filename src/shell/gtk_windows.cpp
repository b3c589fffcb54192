/*
 * Opens GTK windows that each hold a WebKit view and carries signals, messages and events between
 * them, their pages and the hooks. open() gives every signal handler a raw pointer to the window's
 * record, and the static callbacks find their way back through its owner field. Calls into a page
 * pass through call_page(), which looks at the view's address first. A window that goes away ends
 * in on_destroy(), which drops the record, settles the leader again and reports the end.
 */
#include "gtk_windows.hpp"

#include "downloads.hpp"
#include "lib/log.hpp"
#include "policy.hpp"
#include "scheme.hpp"

namespace pallwick::shell {

namespace {

// The page script looks for a property of this name under window.webkit.messageHandlers, so both
// sides have to change together.
constexpr const char* kMessageChannel = "pallwick";

// The result is a floating variant that call_page() takes over, so callers don't unref it. The key
// has to match the parameter in the function body, and setLeader() in the page compares the text
// with 'true'.
GVariant* leader_arg(bool leader) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // Arguments travel as texts; the page reads them as JSON.
    g_variant_builder_add(&b, "{sv}", "leader", g_variant_new_string(leader ? "true" : "false"));
    return g_variant_builder_end(&b);
}

}  // namespace

std::string current_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// The hooks for messages, permissions and the last close are called unchecked and have to be set;
// page_loaded alone may stay empty.
Windows::Windows(std::string scheme, Hooks hooks) : scheme_(std::move(scheme)), hooks_(std::move(hooks)) {}

// Keeps bare pointers and takes no reference, so both objects have to outlive the last open().
void Windows::set_engine(WebKitWebContext* context, WebKitSettings* settings) {
    context_ = context;
    settings_ = settings;
}

// The record stays owned by windows_; the pointer is dead once on_destroy() has erased the label.
WebWindow* Windows::find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
}

bool Windows::shows(WebKitWebView* view) const {
    bool ours = false;
    for (auto& [_, w] : windows_) ours = ours || w->view == view;
    return ours;
}

Result<void> Windows::open(const WindowSpec& spec, bool automated) {
    auto w = std::make_unique<WebWindow>();
    w->owner = this;
    w->label = spec.label;

    // One content manager per view: the message tells us its window.
    w->content = webkit_user_content_manager_new();
    // Null picks the default script world, where the injected script runs. No view uses this
    // manager yet, so no message can arrive before the handler is connected.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageChannel, nullptr);
    g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(&Windows::on_page_message), w.get());
    // The new window is not in windows_ yet, so its own label is counted as present. Its first
    // document then starts with the flag that fits the set of windows after the emplace below.
    std::string leader_with_it =
        leader_label([&](std::string_view l) { return l == spec.label || windows_.count(std::string(l)) > 0; });
    install_page_script(*w, leader_with_it == spec.label);

    // WebKit takes the context, the content manager and the automation flag at construction only,
    // so they can't be set later.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           w->content, "settings", settings_, "is-controlled-by-automation",
                                           automated ? TRUE : FALSE, nullptr));
    // All handlers are connected before the load starts, so the policy check and the load events
    // cover the first document too.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Windows::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&Windows::on_create), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Windows::on_web_process_terminated), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Windows::on_load_changed), w.get());
    g_signal_connect(w->view, "permission-request", G_CALLBACK(&Windows::on_permission_request), w.get());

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
    // The container sinks the view's floating reference, so the view goes when its window is
    // destroyed.
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Windows::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Windows::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&Windows::on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&Windows::on_focus_out), w.get());

    webkit_web_view_load_uri(w->view, page_url(scheme_, spec.route).c_str());
    gtk_widget_show_all(w->window);
    // The record sits on the heap, so the pointers held by the handlers survive this move.
    // update_leader() has to follow, as it asks windows_ which labels exist.
    windows_.emplace(spec.label, std::move(w));
    update_leader();
    return ok();
}

void Windows::destroy_all() {
    // Each destroy runs on_destroy(), which erases from windows_, so the widgets are collected
    // before the first one goes.
    std::vector<GtkWidget*> open;
    for (auto& [_, w] : windows_) open.push_back(w->window);
    for (GtkWidget* w : open) gtk_widget_destroy(w);
}

void Windows::forget_all() {
    // The records stay in the map, but no signal reaches them any more: widgets that GTK destroys
    // later cause no events and no all_closed.
    for (auto& [label, w] : windows_) forget_window(*w);
}

void Windows::install_page_script(WebWindow& w, bool leader) {
    // An old copy left in place would run first, and the new one would then return early on seeing
    // window.__PALLWICK__, so the page would keep the old flag.
    webkit_user_content_manager_remove_all_scripts(w.content);
    std::string source = page_script(w.label, leader, w.page_key);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
}

// Disconnects everything that points at `w`; the widgets go with GTK.
void Windows::forget_window(WebWindow& w) {
    if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
    if (w.window) g_signal_handlers_disconnect_by_data(w.window, &w);
    if (w.content) {
        g_signal_handlers_disconnect_by_data(w.content, &w);
        webkit_user_content_manager_unregister_script_message_handler(w.content, kMessageChannel);
        // Drops the reference from open(). The null pointer makes a second call, say forget_all()
        // and then the destructor, skip this block.
        g_object_unref(w.content);
        w.content = nullptr;
    }
}

void Windows::update_leader() {
    std::string leader = leader_label([&](std::string_view l) { return windows_.count(std::string(l)) > 0; });
    if (leader == leader_) return;
    // Set before the pages are told, as on_load_changed() compares with it. If the lead goes from
    // "a" to "b", a's page gets "false" and b's gets "true"; a third gets "false" again, which
    // setLeader() ignores.
    leader_ = leader;
    for (auto& [label, w] : windows_) {
        install_page_script(*w, label == leader_);  // for the next document
        call_page(*w, "__pallwick_leader(leader)", leader_arg(label == leader_));
    }
}

// Values reach the page as arguments of a fixed function body, never as
// script text.
void Windows::call_page(WebWindow& w, const char* body, GVariant* args) {
    // A view may show nothing yet or a page that is not ours. The variant is still floating then,
    // so it is sunk and released here.
    if (!is_page_uri(current_uri(w.view), scheme_)) {
        g_variant_unref(g_variant_ref_sink(args));
        return;
    }
    webkit_web_view_call_async_javascript_function(w.view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

// The page reads the list as one JSON text.
void Windows::deliver_events(const std::vector<PendingEvent>& events) {
    for (auto& [_, w] : windows_) {
        // Each window gets its own list. Events a with payload 1 and b with payload null give
        // [["a",1],["b",null]]; the payload goes in as it is and so has to be JSON already.
        std::string list;
        for (const auto& e : events) {
            if (!w->subscriptions.wants(e.name)) continue;
            list += list.empty() ? "[[\"" : ",[\"";
            list += e.name;  // a valid event name needs no escaping
            list += "\",";
            list += e.payload;
            list += ']';
        }
        // No subscribed event in this run, so the page is not called at all.
        if (list.empty()) continue;
        list += ']';
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "events", g_variant_new_take_string(g_strndup(list.data(), list.size())));
        call_page(*w, "__pallwick_receive(events)", g_variant_builder_end(&b));
    }
}

void Windows::fire(const std::string& label, WindowEventKind kind) {
    // Copied first, because a handler that adds another or destroys its window changes handlers_
    // while we would be walking it.
    std::vector<WindowEventHandler> handlers;
    auto [b, e] = handlers_.equal_range(label);
    for (auto it = b; it != e; ++it) handlers.push_back(it->second);
    for (auto& h : handlers) h(WindowEvent{label, kind});
}

gboolean Windows::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    w.owner->hooks_.page_message(w, value, reply);
    return TRUE;
}

gboolean Windows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    const std::string& scheme = w.owner->scheme_;
    // FALSE leaves responses to WebKit. This has to come before the cast, as a response decision
    // is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    auto kind =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow : NavigationKind::Navigation;
    // Our page saves its exports by following a link to a blob it made
    // (WebKit asks for a link with a file name as for a new window):
    // that is a download, never a navigation or a window.
    if (is_page_blob(uri ? uri : "", scheme) && is_page_uri(current_uri(w.view), scheme)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    // Exactly one of download, use and ignore is called on each path, and TRUE then tells WebKit
    // that the decision is made.
    if (allow_navigation(kind, uri ? uri : "", scheme)) {
        webkit_policy_decision_use(decision);
    } else {
        log::err("⚠️ Navigation abgewiesen ({}): {}", w.label, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Null means no new view, so even a new-window action that on_decide_policy() lets through opens
// nothing here.
GtkWidget* Windows::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Windows::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    // The program ended the process itself; a reload would start it again.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    log::err("⚠️ Web-Prozess von Fenster {} beendet, lade neu", w.label);
    webkit_web_view_reload(view);
}

void Windows::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    // A page's subscriptions end with its document.
    if (event == WEBKIT_LOAD_COMMITTED) w.subscriptions.clear();
    // The script carries the flag from when it was installed; a change
    // during the load would otherwise go unnoticed.
    if (event == WEBKIT_LOAD_FINISHED)
        w.owner->call_page(w, "__pallwick_leader(leader)", leader_arg(w.label == w.owner->leader_));
    // WebKit reports FINISHED after a failed load too, so the hook can't take it as a sign of
    // success.
    if (event == WEBKIT_LOAD_FINISHED && w.owner->hooks_.page_loaded) w.owner->hooks_.page_loaded(w);
}

gboolean Windows::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    return w.owner->hooks_.permission_request(w, request) ? TRUE : FALSE;
}

// Handlers can't veto the close: GTK destroys the window next and on_destroy() follows.
// destroy_all() raises no delete-event, so CloseRequested is not sent there.
gboolean Windows::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    w.owner->fire(w.label, WindowEventKind::CloseRequested);
    return FALSE;  // go on closing
}

void Windows::on_destroy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    Windows& self = *w.owner;
    // A copy, since erasing the record frees its label, which is still needed for the steps below.
    std::string label = w.label;
    self.forget_window(w);
    self.windows_.erase(label);  // `w` is gone from here on
    self.update_leader();
    // Fired after the erase, so handlers already find the window gone, and before their own
    // entries are removed, or nobody would hear it.
    self.fire(label, WindowEventKind::Destroyed);
    self.handlers_.erase(label);
    // Checked last: a Destroyed handler that opens another window keeps all_closed from being
    // called.
    if (self.windows_.empty()) self.hooks_.all_closed();
}

gboolean Windows::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    w.owner->fire(w.label, WindowEventKind::Focused);
    return FALSE;
}

gboolean Windows::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    w.owner->fire(w.label, WindowEventKind::Unfocused);
    return FALSE;
}

}  // namespace pallwick::shell
