// The least program doing the same work as ours, the yardstick of the
// engine limit benchmark: one GTK window of the same size with one web view,
// one page served from memory on a custom scheme, and one script message
// handler that reads each message as JSON and answers with a JSON text.
// Nothing of the program is linked in.
//
//   raw_engine [background colour, e.g. #202326]
//
// The page offers window.rawInvoke(cmd, args), shaped as the program's own
// invoke: the arguments travel as JSON text, the answer {"ok":..,"value":..}
// comes back as text and is read in the page. Under WebKitWebDriver
// (WEBKIT_INSPECTOR_SERVER set) the driver drives the one view.
//
// The command "file" {path} answers with the JSON text the file holds: the
// same data the program carries from its store into the page.
//
// The command "stream" {pieces, perSecond, together} sends the pieces of an
// answer into the page the way the program sends events: one script call
// each, from the main loop, paced on a fixed schedule (perSecond 0: as fast
// as the loop goes; together: all in one call). The page shows them as a
// plain page would: the text that came is appended once a frame, and the
// page follows its end, as a chat does.
#include <pallwick/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace {

WebKitWebView* g_view = nullptr;
std::string g_page;

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
    g_object_unref(stream);
}

// The same pieces as the chat benchmark: 20 characters, a mark the page
// counts, every tenth ending a paragraph.
std::string piece(int i) { return std::string("lorem ipsum dolor") + "\xC2\xA7" + (i % 10 == 9 ? "\n\n" : "  "); }

struct Stream {
    int pieces = 0, per_second = 0, sent = 0;
    std::chrono::steady_clock::time_point began;
};
Stream g_stream;

void send_text(const std::string& text) {
    std::string call = "window.__rawPiece(" + pallwick::Json(text).dump() + ")";
    webkit_web_view_evaluate_javascript(g_view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean stream_step(gpointer) {
    Stream& s = g_stream;
    int due = s.pieces;
    if (s.per_second > 0) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.began).count();
        due = std::min(s.pieces, static_cast<int>(ms * s.per_second / 1000.0) + 1);
    } else {
        // As fast as the loop goes, without starving it.
        due = std::min(s.pieces, s.sent + 50);
    }
    for (; s.sent < due; ++s.sent) send_text(piece(s.sent));
    return s.sent < s.pieces ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void start_stream(int pieces, int per_second, bool together) {
    if (together) {
        std::string all;
        for (int i = 0; i < pieces; ++i) all += piece(i);
        send_text(all);
        return;
    }
    g_stream = Stream{pieces, per_second, 0, std::chrono::steady_clock::now()};
    if (per_second > 0)
        g_timeout_add(1, stream_step, nullptr);
    else
        g_idle_add(stream_step, nullptr);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    pallwick::Json msg = pallwick::Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    pallwick::Json answer = pallwick::Json::object();
    if (msg.is_object() && msg.value("cmd", "") == "file" && msg.contains("args") && msg["args"].is_object()) {
        // The data a program would read from its store, prepared as JSON
        // text by the benchmark: answered as it stands.
        std::string path = msg["args"].value("path", "");
        gchar* data = nullptr;
        gsize size = 0;
        std::string out = g_file_get_contents(path.c_str(), &data, &size, nullptr)
                              ? "{\"ok\":true,\"value\":" + std::string(data, size) + "}"
                              : "{\"ok\":false,\"error\":\"no file\"}";
        g_free(data);
        JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), out.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        return TRUE;
    }
    if (msg.is_object() && msg.value("cmd", "") == "stream" && msg.contains("args") && msg["args"].is_object()) {
        const auto& a = msg["args"];
        start_stream(a.value("pieces", 0), a.value("perSecond", 0), a.value("together", false));
        answer["ok"] = true;
        answer["value"] = nullptr;
    } else if (msg.is_object() && msg.contains("args") && msg["args"].is_object()) {
        answer["ok"] = true;
        answer["value"] = msg["args"].value("value", pallwick::Json(nullptr));
    } else {
        answer["ok"] = false;
        answer["error"] = "bad message";
    }
    std::string out = answer.dump();
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), out.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "raw_engine");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // The same engine settings as the program's.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    std::string background = argc > 1 ? argv[1] : "#202326";
    g_page = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>raw</title>"
             "<style>html,body{margin:0;height:100%;background:" +
             background +
             ";color:#e6e6e6;font-family:sans-serif}</style>"
             "<script>window.rawInvoke=function(cmd,args){"
             "return window.webkit.messageHandlers.raw.postMessage(JSON.stringify({cmd:cmd,args:args}))"
             ".then(function(t){const r=JSON.parse(t);if(r.ok)return r.value;throw r.error;});};"
             "let pending='',asked=false;"
             "window.__rawPiece=function(t){if(window.__rawHeard)window.__rawHeard(t);pending+=t;"
             "if(!asked){asked=true;requestAnimationFrame(function(){asked=false;"
             "document.getElementById('answer').append(pending);pending='';"
             "const e=document.scrollingElement;e.scrollTop=e.scrollHeight;});}};</script>"
             "</head><body><p>Bereit</p><div id=\"answer\" style=\"white-space:pre-wrap\"></div></body></html>";

    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "rawbench", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "rawbench");
    bool automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (automated) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::raw", G_CALLBACK(on_message), nullptr);
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "is-controlled-by-automation", automated ? TRUE : FALSE,
                                          nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(g_view, "rawbench://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
