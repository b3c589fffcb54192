#pragma once
// The GTK 3 / WebKitGTK 4.1 form of the shell.
#include "app.hpp"
#include "assets.hpp"

#include <memory>
#include <string>
#include <vector>

struct _GtkWidget;
struct _GtkWindow;

namespace pallwick::shell {

// Which windows may use which of the shell's own commands.
struct AccessRule {
    std::vector<std::string> windows;   // exact labels
    std::vector<std::string> commands;  // granted built-in command names
};

// The application's fixed configuration, compiled into the program.
struct AppConfig {
    std::string product_name;  // "Pallwick"
    std::string version;       // "0.1.0"
    std::string identifier;    // names the per-user data and cache folders
    std::string scheme;        // custom URI scheme serving the page
    WindowSpec main_window;    // label "main", route "/"
    std::optional<Icon> default_icon;
    AssetTable assets;
    std::vector<AccessRule> access_rules;
};

// The configuration built from config/ and the embedded page.
AppConfig embedded_config();

// Builds the shell; an error text when GTK cannot start (no display).
Result<std::unique_ptr<App>> make_gtk_app(AppConfig config);

// The modal message of a failure that ends the program, with a German
// close button whatever the system's language (GTK's stock button follows
// the locale, and an untranslated system shows "Close"). Not yet shown.
_GtkWidget* error_dialog(_GtkWindow* parent, const std::string& title, const std::string& message);

}  // namespace pallwick::shell
