/*
 * Writes one chat message to the store.
 */
#include "db/database.hpp"
#include "db/rows.hpp"

namespace pallwick::db {

// A repeated id replaces the old row; a session_id naming no session fails, as foreign keys are
// on.
Result<void> Database::save_message(const db::ChatMessage& m) {
    return db::rows::execute(conn_,
                                  "INSERT OR REPLACE INTO messages (id, session_id, role, content, model, agent_id, timestamp)\n"
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                  m.id, m.session_id, m.role, m.content, m.model, m.agent_id, m.timestamp);
}

}  // namespace pallwick::db
