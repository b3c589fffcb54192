/*
 * Builds the AppConfig from the application's JSON, the access rule texts and the raw icon pixels.
 * parse_config reads the identity first, then the main window, the optional icon and the rules,
 * using field for single values and string_list for lists. The first missing or ill-typed entry
 * ends the parse with an error that says where it is, so callers get either a complete
 * configuration or none.
 */
#include "config.hpp"

namespace pallwick::shell {

namespace {

// Reads obj[key] as T, or reports the missing or ill-typed key with its path.
template <class T>
Result<T> field(const Json& obj, std::string_view key, std::string_view where) {
    // Joins the place and the key for the message: "app.windows[0]" and "width" give
    // app.windows[0].width, while an empty place leaves just the key.
    auto fail = [&](std::string_view what) {
        std::string path = where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
        return err("configuration: " + path + " " + std::string(what));
    };
    if (!obj.is_object()) return fail("is missing (no object around it)");
    auto it = obj.find(key);
    if (it == obj.end()) return fail("is missing");
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return fail("must be a string");
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return fail("must be true or false");
    } else {
        static_assert(std::is_same_v<T, int>, "strings, flags and sizes only");
        // Range checks use 64 bits, so a number too large for int is refused here rather than cut
        // down by the final conversion. Zero is allowed.
        if (!it->is_number_integer() || it->template get<std::int64_t>() < 0 ||
            it->template get<std::int64_t>() > 100000)
            return fail("must be a whole number from 0 to 100000");
    }
    return it->template get<T>();
}

// An empty list is accepted, but one entry that is not a string fails the whole list. `obj` must
// already be known to be an object.
Result<std::vector<std::string>> string_list(const Json& obj, std::string_view key, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array())
        return err(std::string(where) + ": " + std::string(key) + " must be a list");
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string())
            return err(std::string(where) + ": " + std::string(key) + " must hold strings");
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

// A macro because it has to return from the calling function and also declare `var` there. It
// expands to several statements, so it needs a braced block, never a bare if.
#define PW_FIELD(var, T, obj, key, where) \
    auto var##_r = field<T>(obj, key, where); \
    if (!var##_r.ok()) return std::move(var##_r).take_error(); \
    auto var = std::move(var##_r).value()

Result<AppConfig> parse_config(std::string_view app_json, std::span<const std::string_view> rule_jsons,
                               std::span<const std::uint8_t> icon_rgba) {
    Json app = Json::parse(app_json, nullptr, false);
    if (app.is_discarded() || !app.is_object()) return err("configuration: not a JSON object");

    AppConfig cfg;
    PW_FIELD(product, std::string, app, "productName", "");
    PW_FIELD(version, std::string, app, "version", "");
    PW_FIELD(identifier, std::string, app, "identifier", "");
    cfg.product_name = product;
    cfg.version = version;
    cfg.identifier = identifier;
    // The empty test must come first, since front() on an empty string is undefined.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.front() == '.')
        return err("configuration: identifier must be a reverse-domain name");

    // A missing section becomes an empty object, so the error names the exact key, such as
    // app.scheme, that was expected in it.
    Json shell = app.value("app", Json::object());
    PW_FIELD(scheme, std::string, shell, "scheme", "app");
    cfg.scheme = scheme;
    auto windows = shell.find("windows");
    if (windows == shell.end() || !windows->is_array() || windows->empty())
        return err("configuration: app.windows must name the main window");
    // Only the first entry is read. `w` refers into `shell`, which must stay alive and unchanged
    // while it is used.
    const Json& w = windows->front();
    PW_FIELD(label, std::string, w, "label", "app.windows[0]");
    PW_FIELD(route, std::string, w, "route", "app.windows[0]");
    PW_FIELD(title, std::string, w, "title", "app.windows[0]");
    PW_FIELD(width, int, w, "width", "app.windows[0]");
    PW_FIELD(height, int, w, "height", "app.windows[0]");
    PW_FIELD(center, bool, w, "center", "app.windows[0]");
    cfg.main_window = WindowSpec{label, route, title, width, height, std::nullopt, center};
    // The minimum size is optional as a pair: giving only one of the two keys is an error that
    // names the other.
    if (w.contains("minWidth") || w.contains("minHeight")) {
        PW_FIELD(min_w, int, w, "minWidth", "app.windows[0]");
        PW_FIELD(min_h, int, w, "minHeight", "app.windows[0]");
        cfg.main_window.min_size = std::pair{min_w, min_h};
    }

    Json bundle = app.value("bundle", Json::object());
    if (auto icon = bundle.find("windowIcon"); icon != bundle.end()) {
        PW_FIELD(iw, int, *icon, "width", "bundle.windowIcon");
        PW_FIELD(ih, int, *icon, "height", "bundle.windowIcon");
        // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. Without a windowIcon entry the
        // pixels passed in are ignored.
        if (icon_rgba.size() != static_cast<std::size_t>(iw) * ih * 4)
            return err("configuration: the window icon must hold " + std::to_string(iw * ih * 4) +
                       " bytes of RGBA pixels, not " + std::to_string(icon_rgba.size()));
        cfg.default_icon = Icon{std::vector<std::uint8_t>(icon_rgba.begin(), icon_rgba.end()), iw, ih};
    }

    // One malformed rule fails the whole configuration instead of being skipped, so the program
    // never runs with part of its access rules.
    for (auto text : rule_jsons) {
        Json rule = Json::parse(text, nullptr, false);
        if (rule.is_discarded() || !rule.is_object()) return err("access rule: not a JSON object");
        auto labels = string_list(rule, "windows", "access rule");
        if (!labels.ok()) return std::move(labels).take_error();
        auto commands = string_list(rule, "commands", "access rule");
        if (!commands.ok()) return std::move(commands).take_error();
        cfg.access_rules.push_back(AccessRule{std::move(labels).value(), std::move(commands).value()});
    }
    return cfg;
}

#undef PW_FIELD

}  // namespace pallwick::shell
