#pragma once
// Driving the program by WebDriver, as the end-to-end tests do: only when
// the environment opens the engine's inspector server.
#include "gtk_windows.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace pallwick::shell {

class Automation {
public:
    // Whether this run is to be driven.
    static bool requested();

    Automation(std::string product_name, std::string version, std::string main_label, Windows& windows);

    // Lets a driver start sessions on the context; the engine's own test
    // microphone stands in for a real one in the settings. The object
    // outlives the context's signals.
    void allow(WebKitWebContext* context, WebKitSettings* settings);

private:
    static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer data);

    std::string product_name_;
    std::string version_;
    std::string main_label_;
    Windows& windows_;
};

}  // namespace pallwick::shell
