#pragma once
// The detached chat window. Whether the chat is detached is known only to
// the pages, from "chat-detached" and "chat-reattached".
#include "lib/commands.hpp"

namespace pallwick::chat_window {

inline constexpr const char* kChatWindowLabel = "chat-detached";

WindowSpec chat_window();

void register_chat_window_commands(CommandTable& table);

}  // namespace pallwick::chat_window
