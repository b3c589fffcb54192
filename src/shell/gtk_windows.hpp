#pragma once
// The GTK form's windows, each a web view showing the page: building them,
// the script every page gets, which window leads, the navigation they may
// make, handing events to their pages, and the window events the program
// listens to. Main thread only.
#include "app.hpp"
#include "bridge.hpp"
#include "gtk_main_queue.hpp"
#include "page_script.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::shell {

class Windows;

struct WebWindow {
    Windows* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Subscriptions subscriptions;
    // Held only by the script injected into this view's main frame.
    std::string page_key = new_page_key();
};

// The address the view shows now; empty before its first load.
std::string current_uri(WebKitWebView* view);

class Windows {
public:
    // What the windows hand on to the rest of the shell.
    struct Hooks {
        // A message from a window's page, to be answered through `reply`.
        std::function<void(WebWindow&, JSCValue*, WebKitScriptMessageReply*)> page_message;
        // The engine asks for a permission; false leaves it to the engine.
        std::function<bool(WebWindow&, WebKitPermissionRequest*)> permission_request;
        // The last window is gone.
        std::function<void()> all_closed;
        // A window's page has loaded.
        std::function<void(WebWindow&)> page_loaded;
    };

    Windows(std::string scheme, Hooks hooks);
    ~Windows() { forget_all(); }

    // The engine every view is made with; set before the first open().
    void set_engine(WebKitWebContext* context, WebKitSettings* settings);

    const std::string& scheme() const { return scheme_; }
    bool exists(std::string_view label) const { return windows_.count(std::string(label)) > 0; }
    WebWindow* find(std::string_view label);
    bool shows(WebKitWebView* view) const;

    Result<void> open(const WindowSpec& spec, bool automated);
    // Destroys every window, as the program ends.
    void destroy_all();
    // Disconnects from every window, as the shell goes; the widgets go with GTK.
    void forget_all();

    void add_handler(std::string label, WindowEventHandler h) { handlers_.emplace(std::move(label), std::move(h)); }

    // One call into each page for a run of events, in their order.
    void deliver_events(const std::vector<PendingEvent>& events);

private:
    void install_page_script(WebWindow& w, bool leader);
    void forget_window(WebWindow& w);
    void update_leader();
    void call_page(WebWindow& w, const char* body, GVariant* args);
    void fire(const std::string& label, WindowEventKind kind);

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

    std::string scheme_;
    Hooks hooks_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>> windows_;
    std::multimap<std::string, WindowEventHandler> handlers_;
    std::string leader_;
};

}  // namespace pallwick::shell
