/*
 * Registers the commands that open and close the detached chat window, which is known by a single
 * label. Opening reuses a window that exists and otherwise creates one from the spec. Both
 * commands tell the pages through events, whose own failures are ignored, while a failed window
 * call ends the command before its event.
 */
#include "chat_window/commands.hpp"

namespace pallwick::chat_window {

WindowSpec chat_window() {
    WindowSpec spec;
    spec.label = kChatWindowLabel;
    spec.route = "/chat-window";
    spec.title = "Claude — Chat";
    spec.width = 800;
    spec.height = 900;
    spec.min_size = std::pair{500, 400};
    spec.center = true;
    return spec;
}

void register_chat_window_commands(CommandTable& table) {
    table.add("chat_window_open", [](Ctx& ctx) -> CmdResult {
        Host& app = ctx.app;
        if (app.window_exists(kChatWindowLabel)) {
            PW_TRY(app.show_window(kChatWindowLabel));
            PW_TRY(app.focus_window(kChatWindowLabel));
            (void)app.emit("chat-detached", std::nullopt);
            return Json(nullptr);
        }
        // The handler comes with the window: one closed before this command
        // answers still announces the return.
        PW_TRY(app.create_window(chat_window(), [&app](const WindowEvent& e) {
            if (e.kind == WindowEventKind::Destroyed) (void)app.emit("chat-reattached", std::nullopt);
        }));
        (void)app.emit("chat-detached", std::nullopt);
        return Json(nullptr);
    });

    table.add("chat_window_close", [](Ctx& ctx) -> CmdResult {
        // With no window open, the close step is skipped but the event still goes out, so a page
        // that believes the chat is detached recovers.
        if (ctx.app.window_exists(kChatWindowLabel)) PW_TRY(ctx.app.close_window(kChatWindowLabel));
        (void)ctx.app.emit("chat-reattached", std::nullopt);
        return Json(nullptr);
    });
}

}  // namespace pallwick::chat_window
