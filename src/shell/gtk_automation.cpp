/*
 * Hooks a WebDriver session into the running shell: allow() opts the web context in and connects
 * on_started, which names the program to the new session and connects on_create_view, which hands
 * out a view that already exists. Both callbacks receive the raw object pointer as their data, so
 * the object must stay at one address while the signals can fire.
 */
#include "gtk_automation.hpp"

#include <cstdio>
#include <cstdlib>

namespace pallwick::shell {

bool Automation::requested() { return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr; }

Automation::Automation(std::string product_name, std::string version, std::string main_label, Windows& windows)
    : product_name_(std::move(product_name)),
      version_(std::move(version)),
      main_label_(std::move(main_label)),
      windows_(windows) {}

void Automation::allow(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Automation::on_started), this);
    // Never in ordinary use: only a driven run gets the stand-in devices.
    g_object_set(settings, "enable-mock-capture-devices", TRUE, nullptr);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->product_name_.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // The numbers start at 0 because sscanf leaves untouched what it cannot read: "0.1.0" gives 0,
    // 1, 0, and "2.5" would give 2, 5, 0.
    std::sscanf(self->version_.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Automation::on_create_view), self);
}

// The driver drives the main window's view, which was built for it.
WebKitWebView* Automation::on_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    WebWindow* main = self->windows_.find(self->main_label_);
    return main ? main->view : nullptr;
}

}  // namespace pallwick::shell
