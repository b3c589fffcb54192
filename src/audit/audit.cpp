/*
 * Translates the audit categories and actions between their enumerators and their texts, and turns
 * an entry into JSON. Two constant tables hold the spellings, and the lookups in both directions
 * go through them, so a new enumerator needs a row there. Reading arguments is strict and yields
 * nothing for an unknown text; reading stored text is lenient and falls back to a default, so an
 * odd row can still be shown.
 */
#include "audit/audit.hpp"
#include "lib/records.hpp"

#include <array>

namespace pallwick::audit {

namespace {

struct CategoryNames {
    AuditCategory category;
    const char* argument;
    const char* stored;
    const char* log;
};

// The position of Setting matters: names() falls back to index 4, so a row inserted before it
// would change the fallback.
constexpr std::array<CategoryNames, 7> kCategories = {{
    {AuditCategory::GuardRail, "guard_rail", "guardrail", "GuardRail"},
    {AuditCategory::Pattern, "pattern", "pattern", "Pattern"},
    {AuditCategory::Hook, "hook", "hook", "Hook"},
    {AuditCategory::Skill, "skill", "skill", "Skill"},
    {AuditCategory::Setting, "setting", "setting", "Setting"},
    {AuditCategory::MCP, "mcp", "mcp", "MCP"},
    {AuditCategory::Memory, "memory", "memory", "Memory"},
}};

struct ActionNames {
    AuditAction action;
    const char* text;
    const char* log;
};

// Update has to stay at index 1, the fallback of names() for actions.
constexpr std::array<ActionNames, 5> kActions = {{
    {AuditAction::Create, "create", "Create"},
    {AuditAction::Update, "update", "Update"},
    {AuditAction::Delete, "delete", "Delete"},
    {AuditAction::Enable, "enable", "Enable"},
    {AuditAction::Disable, "disable", "Disable"},
}};

const CategoryNames& names(AuditCategory c) {
    for (const auto& n : kCategories)
        if (n.category == c) return n;
    // Reached just for a value outside the enumerators, as the table has a row for all seven. It
    // gives the function a valid reference to return.
    return kCategories[4];
}

const ActionNames& names(AuditAction a) {
    for (const auto& n : kActions)
        if (n.action == a) return n;
    return kActions[1];
}

}  // namespace

std::optional<AuditCategory> category_from_argument(std::string_view text) {
    for (const auto& n : kCategories)
        if (text == n.argument) return n.category;
    return std::nullopt;
}

std::optional<AuditAction> action_from_argument(std::string_view text) {
    for (const auto& n : kActions)
        if (text == n.text) return n.action;
    return std::nullopt;
}

AuditCategory category_from_stored(std::string_view text) {
    // Accepts two spellings, so rows holding "guardrail" or "guard_rail" both read as GuardRail.
    // For the other categories the two texts are the same.
    for (const auto& n : kCategories)
        if (text == n.stored || text == n.argument) return n.category;
    return AuditCategory::Setting;
}

// Actions have one text for arguments and storage, so the strict lookup is reused and only the
// default is added.
AuditAction action_from_stored(std::string_view text) { return action_from_argument(text).value_or(AuditAction::Update); }

const char* argument_text(AuditCategory c) { return names(c).argument; }
const char* stored_text(AuditCategory c) { return names(c).stored; }
const char* log_name(AuditCategory c) { return names(c).log; }
const char* argument_text(AuditAction a) { return names(a).text; }
const char* log_name(AuditAction a) { return names(a).log; }

// Category and action go out in their argument spelling: a row stored as "guardrail" is answered
// as "guard_rail", which the caller can pass back to add an entry.
Json AuditEntry::to_json() const {
    return records::write(records::field("id", id), records::field("timestamp", timestamp),
                          records::value("category", argument_text(category)),
                          records::value("action", argument_text(action)), records::field("item_id", item_id),
                          records::field("item_name", item_name), records::field("old_value", old_value),
                          records::field("new_value", new_value), records::field("reason", reason),
                          records::field("auto_corrected", auto_corrected), records::field("session_id", session_id));
}

}  // namespace pallwick::audit
