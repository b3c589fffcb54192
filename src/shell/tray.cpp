/*
 * Puts an icon with a menu into the system tray through an indicator library opened at run time.
 * Tray::create loads the library, writes the icon to a file, builds a GTK menu and hands icon and
 * menu to a new indicator; the returned IndicatorTray owns both and takes them down when
 * destroyed. A click on a menu item reaches the spec's on_menu callback through the MenuEntry
 * attached to that item. The library is looked up once per process, and that outcome, good or bad,
 * serves all later trays.
 */
#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <system_error>

namespace pallwick::shell {

namespace {

// The few entry points we use; both libraries export the same ones.
struct IndicatorLib {
    using New = void* (*)(const char* id, const char* icon_name, int category);
    using SetStatus = void (*)(void* indicator, int status);
    using SetMenu = void (*)(void* indicator, GtkMenu* menu);
    using SetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);
    using SetTitle = void (*)(void* indicator, const char* title);

    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;

    void* handle = nullptr;
    New make = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
};

// The first library that loads and has the three required functions wins; icon and title setters
// may be null and are tested before use. Its handle stays open for the rest of the process, since
// the indicators run code from it. A failure is remembered as well, so a library installed later
// is not noticed until a restart.
Result<const IndicatorLib*> load_indicator() {
    static IndicatorLib lib;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!h) continue;
            lib.handle = h;
            lib.make = reinterpret_cast<IndicatorLib::New>(dlsym(h, "app_indicator_new"));
            lib.set_status = reinterpret_cast<IndicatorLib::SetStatus>(dlsym(h, "app_indicator_set_status"));
            lib.set_menu = reinterpret_cast<IndicatorLib::SetMenu>(dlsym(h, "app_indicator_set_menu"));
            lib.set_icon_full =
                reinterpret_cast<IndicatorLib::SetIconFull>(dlsym(h, "app_indicator_set_icon_full"));
            lib.set_title = reinterpret_cast<IndicatorLib::SetTitle>(dlsym(h, "app_indicator_set_title"));
            if (lib.make && lib.set_status && lib.set_menu) break;
            failure = std::string(name) + " lacks the app indicator functions";
            dlclose(h);
            // Drops the pointers into the library just closed, so that the null handle again means
            // nothing is loaded.
            lib = IndicatorLib{};
        }
        // Keeps the more telling message when a library did load but lacked functions.
        if (!lib.handle && failure.empty())
            failure = "tray: neither libayatana-appindicator3.so.1 nor libappindicator3.so.1 could be loaded";
    }
    if (!lib.handle) return err(failure);
    return &lib;
}

struct MenuEntry {
    std::string id;
    std::function<void(const std::string&)> on_menu;
};

class IndicatorTray final : public Tray {
public:
    IndicatorTray(void* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {}
    ~IndicatorTray() override {
        // The indicator goes first, while its menu still exists. Destroying the menu takes its
        // items along, which frees their MenuEntry objects; the last unref gives back the
        // reference taken in Tray::create.
        g_object_unref(indicator_);
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

private:
    void* indicator_;
    GtkWidget* menu_;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    if (entry->on_menu) entry->on_menu(entry->id);
}

Result<std::filesystem::path> write_icon(const TraySpec& spec, const std::filesystem::path& cache_dir) {
    // The pixel buffer must match exactly, because GdkPixbuf reads width * 4 bytes per row: a 22 x
    // 22 icon needs 22 * 22 * 4 = 1936 bytes. The cast makes the product run in size_t rather than
    // int.
    if (spec.icon_width <= 0 || spec.icon_height <= 0 ||
        spec.icon_rgba.size() != static_cast<std::size_t>(spec.icon_width) * spec.icon_height * 4)
        return err("tray: the icon must be RGBA pixels of its width and height");
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return err("tray: cannot create " + cache_dir.string() + ": " + ec.message());
    // The file name follows the tray id so that two trays never share a file.
    std::string name = "tray-icon-";
    for (char c : spec.id) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    auto path = cache_dir / (name + ".png");

    GBytes* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width,
                                                  spec.icon_height, spec.icon_width * 4);
    // The pixbuf holds its own reference to the bytes, so ours can go at once.
    g_bytes_unref(bytes);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string msg = "tray: cannot write the icon: ";
        msg += error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return err(msg);
    }
    return path;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TraySpec spec, const std::filesystem::path& cache_dir) {
    // Comes before the icon is written, so a system without the library gets an error and no file.
    auto lib = load_indicator();
    if (!lib.ok()) return std::move(lib).take_error();
    auto icon = write_icon(spec, cache_dir);
    if (!icon.ok()) return std::move(icon).take_error();

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
        // Each item owns a copy of its id and of the callback. GTK calls the deleter below when
        // the handler is disconnected, which happens at the latest when the item is destroyed.
        auto* entry = new MenuEntry{item.id, spec.on_menu};
        g_signal_connect_data(mi, "activate", G_CALLBACK(on_item_activate), entry,
                              [](gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); },
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    // A new widget starts with a floating reference; sinking it makes the menu ours, to be
    // released on the error path below or by IndicatorTray.
    g_object_ref_sink(menu);

    const IndicatorLib& l = **lib;
    void* indicator = l.make(spec.id.c_str(), icon->c_str(), IndicatorLib::kCategoryApplicationStatus);
    if (!indicator) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return err("tray: the indicator could not be created");
    }
    // The indicator shows no tooltip; the title is what some panels show instead.
    if (l.set_icon_full) l.set_icon_full(indicator, icon->c_str(), spec.tooltip.c_str());
    if (l.set_title && !spec.tooltip.empty()) l.set_title(indicator, spec.tooltip.c_str());
    l.set_menu(indicator, GTK_MENU(menu));
    // Activated last, so the indicator appears with its icon, title and menu already in place.
    l.set_status(indicator, IndicatorLib::kStatusActive);
    return std::unique_ptr<Tray>(new IndicatorTray(indicator, menu));
}

}  // namespace pallwick::shell
