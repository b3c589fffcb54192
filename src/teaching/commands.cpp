/*
 * Drives the presentation window through four commands and turns slides into JSON and back. A
 * slide arrives as a command argument, is read by Slide::from_json and goes on to the page as an
 * event; no slide is kept here. Every command first asks the host whether the window exists, so
 * each can be called in any state.
 */
#include "teaching/commands.hpp"

#include "lib/records.hpp"

#include <thread>

namespace pallwick::teaching {

Result<Slide> Slide::from_json(const Json& j) {
    // The array form that records::read also takes is no slide.
    if (!j.is_object()) return err("invalid type: " + params::describe(j) + ", expected struct Slide");
    Slide s;
    PW_TRY(records::read(j, "Slide", records::field("type", s.type), records::field("content", s.content),
                         records::field("language", s.language), records::field("title", s.title)));
    return s;
}

Json Slide::to_json() const {
    return records::write(records::field("type", type), records::field("content", content),
                          records::omitted_when_empty("language", language),
                          records::omitted_when_empty("title", title));
}

WindowSpec presentation_window() {
    WindowSpec spec;
    spec.label = kPresentationLabel;
    spec.route = "/presentation";
    spec.title = "Claude — Schulungsmodus";
    spec.width = 1200;
    spec.height = 800;
    spec.center = true;
    return spec;
}

Result<void> open_presentation_window(Host& app) {
    // There is one window per label: an existing one is brought forward, and a failure to show or
    // focus it is not reported.
    if (app.window_exists(kPresentationLabel)) {
        (void)app.show_window(kPresentationLabel);
        (void)app.focus_window(kPresentationLabel);
        return ok();
    }
    return app.create_window(presentation_window());
}

void register_teaching_commands(CommandTable& table) {
    table.add("presentation_open", [](Ctx& ctx) -> CmdResult {
        PW_TRY(open_presentation_window(ctx.app));
        return Json(nullptr);
    });

    table.add("presentation_close", [](Ctx& ctx) -> CmdResult {
        // Closing a window that is not open counts as success.
        if (ctx.app.window_exists(kPresentationLabel)) (void)ctx.app.close_window(kPresentationLabel);
        return Json(nullptr);
    });

    table.add(
        "presentation_send_slide",
        [](Ctx& ctx, Slide slide) -> CmdResult {
            if (!ctx.app.window_exists(kPresentationLabel)) {
                // A lost race to build it still leaves a window to show the slide.
                (void)open_presentation_window(ctx.app);
                // Blocks the calling thread for the full wait, and only when the window was
                // missing. An event sent before the page has subscribed would not reach it.
                std::this_thread::sleep_for(kNewWindowWait);
            }
            // Asked again because opening may have failed; then no event is sent and the command
            // still answers null.
            if (ctx.app.window_exists(kPresentationLabel))
                PW_TRY(ctx.app.emit("presentation-slide", slide.to_json()));
            return Json(nullptr);
        },
        "slide");

    table.add("presentation_clear", [](Ctx& ctx) -> CmdResult {
        // Does not open a window just to clear it.
        if (ctx.app.window_exists(kPresentationLabel)) PW_TRY(ctx.app.emit("presentation-clear", std::nullopt));
        return Json(nullptr);
    });
}

}  // namespace pallwick::teaching
