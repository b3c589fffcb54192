#pragma once
#include "lib/commands.hpp"

namespace pallwick::knowledge {

// search_knowledge, get_knowledge, get_recent_knowledge,
// get_knowledge_categories, save_knowledge, test_knowledge_connection,
// get_tool_hints, format_tool_hints, auto_save_error_pattern,
// extract_message_keywords, get_session_hints, invalidate_kb_cache.
void register_knowledge_commands(CommandTable& table);

}  // namespace pallwick::knowledge
