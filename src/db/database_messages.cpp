#include "db/database.hpp"

namespace pallwick::db {

Result<void> Database::save_message(const session::ChatMessage& m) {
    auto st = conn_.prepare(
        "INSERT OR REPLACE INTO messages (id, session_id, role, content, model, agent_id, timestamp)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st.ok()) return std::move(st).take_error();
    PW_TRY(st->bind_all(m.id, m.session_id, m.role, m.content, m.model, m.agent_id, m.timestamp));
    return st->run();
}

}  // namespace pallwick::db
