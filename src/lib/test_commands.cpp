#include "lib/test_commands.hpp"

namespace pallwick {

void register_test_commands(CommandTable& table) {
    // Answers the value it was given.
    table.add("test_echo", [](Ctx&, Json value) -> CmdResult { return value; }, "value");

    // Fails with the text it was given.
    table.add("test_fail", [](Ctx&, std::string message) -> CmdResult { return err(std::move(message)); },
              "message");

    table.add(
        "test_emit",
        [](Ctx& ctx, std::string event, std::optional<Json> payload) -> CmdResult {
            PW_TRY(ctx.app.emit(event, std::move(payload)));
            return Json(nullptr);
        },
        "event", "payload");

    // Emits `count` events from a worker thread, payloads 0 to count-1,
    // so that a page can check they arrive in order.
    table.add(
        "test_emit_sequence",
        [](Ctx& ctx, std::string event, std::uint32_t count) -> CmdResult {
            for (std::uint32_t i = 0; i < count; ++i) PW_TRY(ctx.app.emit(event, Json(i)));
            return Json(nullptr);
        },
        "event", "count");

    table.add(
        "test_open_window",
        [](Ctx& ctx, std::string label, std::string route, std::optional<std::string> title,
           std::optional<std::int32_t> width, std::optional<std::int32_t> height) -> CmdResult {
            WindowSpec spec;
            spec.label = std::move(label);
            spec.route = std::move(route);
            spec.title = title.value_or(spec.label);
            spec.width = width.value_or(800);
            spec.height = height.value_or(600);
            PW_TRY(ctx.app.create_window(spec));
            return Json(nullptr);
        },
        "label", "route", "title", "width", "height");

    table.add(
        "test_close_window",
        [](Ctx& ctx, std::string label) -> CmdResult {
            PW_TRY(ctx.app.close_window(label));
            return Json(nullptr);
        },
        "label");
}

}  // namespace pallwick
