#pragma once
// Knowledge entries that fit a tool call the agent is about to make.
#include "knowledge/knowledge.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallwick::knowledge {

// The search terms: the tool's name, the terms its command adds, then up to
// ten words of the context.
std::vector<std::string> tool_hint_terms(const std::string& tool, const std::optional<std::string>& command,
                                         const std::optional<std::string>& context);

// At most three active entries matching the terms, highest priority first,
// then the most recently updated.
Result<std::vector<KnowledgeEntry>> load_tool_hints(const std::string& tool, const std::optional<std::string>& command,
                                                    const std::optional<std::string>& context);

// The hint block for the agent's context; empty without entries.
std::string format_tool_hint_block(const std::string& tool, const std::vector<KnowledgeEntry>& entries);

}  // namespace pallwick::knowledge
