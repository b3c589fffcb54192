/*
 * Ties SQLite connection and statement handles to the lifetime of C++ objects and turns return
 * codes into Result values. Connection::open initialises the library first; the connection then
 * hands out Statements, which are bound, stepped and read column by column. A Statement either
 * owns its handle and finalises it, or borrows one from the connection's cache and gives it back
 * by clearing a flag in the cache entry. A borrowed one must therefore be gone before its
 * connection is destroyed or assigned over. Column reads test the stored type first and report a
 * mismatch as an error.
 */
#include "sqlite.hpp"

#include "lib/text.hpp"

#include <sqlite3.h>

#include <mutex>

namespace pallwick::db {

// The outcome is kept in a static, so later calls return the first attempt's failure without
// trying again; call_once makes concurrent first callers wait for that attempt.
Result<void> init_sqlite() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        if (sqlite3_threadsafe() == 0) {
            failure = "SQLite library is not thread-safe";
            return;
        }
        // Refused only when the library is already initialised, which means
        // someone opened a connection first; its mode is then still a
        // thread-safe one, and every connection here is serialised by the
        // Database mutex anyway.
        (void)sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        // Has to stay after the config call: in the other order the mode change would be refused.
        int rc = sqlite3_initialize();
        if (rc != SQLITE_OK) failure = sqlite3_errstr(rc);
    });
    if (failure) return err(*failure);
    return ok();
}

// Finalises every cached handle, in use or not, and clearing the map also destroys the flags that
// borrowed Statements point to.
void Connection::drop_cache() {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
    cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
    // Without this test, assigning a connection to itself would close the very handle it is meant
    // to keep.
    if (this != &o) {
        drop_cache();
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() {
    drop_cache();
    // sqlite3_close_v2 puts off the real close while uncached Statements still hold handles;
    // sqlite3_close would refuse with SQLITE_BUSY.
    if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
    PW_TRY(init_sqlite());
    sqlite3* handle = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. It is null when there was no memory for it, so the text then comes from the code
        // alone. The message is copied before the close frees it.
        std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        if (handle) sqlite3_close_v2(handle);
        return err(msg);
    }
    return Connection(handle);
}

Result<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return err(text);
    }
    return ok();
}

// Compiles just the first statement in sql, since the tail is not asked for; batches belong in
// exec(). The length is passed along, so sql needs no terminating zero.
Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        if (st) sqlite3_finalize(st);
        return err(errmsg());
    }
    return Statement(db_, st);
}

// The key is the exact SQL text, so spellings that differ by one blank are cached apart. While a
// first Statement for a text is alive, a second request gets its own uncached handle; once the
// first is destroyed, the cached handle is lent out again.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
        if (rc != SQLITE_OK) {
            if (st) sqlite3_finalize(st);
            return err(errmsg());
        }
        it = cache_.emplace(std::string(sql), Cached{st, false}).first;
    }
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    // The pointer to the flag survives later insertions, because unordered_map does not move its
    // elements when it rehashes.
    return Statement(db_, it->second.st, &it->second.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Connection::errmsg() const { return sqlite3_errmsg(db_); }

Statement::~Statement() {
    // A moved-from Statement has a null handle, so the lending flag is cleared and the handle
    // released just once.
    if (!st_) return;
    if (in_use_) {
        // The reset ends a read that was left half way, which would otherwise stay open along with
        // the cached handle. It keeps bound values, so these are cleared separately; the next
        // borrower would else inherit them.
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(st_);
    }
}

Result<void> Statement::check(int rc) const {
    if (rc == SQLITE_OK) return ok();
    return err(sqlite3_errmsg(db_));
}

Result<void> Statement::bind(int index, std::nullopt_t) { return check(sqlite3_bind_null(st_, index)); }

Result<void> Statement::bind(int index, std::int64_t v) { return check(sqlite3_bind_int64(st_, index, v)); }

Result<void> Statement::bind(int index, double v) { return check(sqlite3_bind_double(st_, index, v)); }

Result<void> Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v may be gone before step()
    // runs.
    return check(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, const std::vector<std::uint8_t>& v) {
    return check(sqlite3_bind_blob64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(sqlite3_errmsg(db_));
}

Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r.ok()) return std::move(r).take_error();
        if (!*r) return ok();
    }
}

// sqlite3_reset returns the error of the preceding step, so a reset after a failed step reports
// that failure once more.
Result<void> Statement::reset() {
    sqlite3_clear_bindings(st_);
    return check(sqlite3_reset(st_));
}

namespace {
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}
}  // namespace

Error Statement::type_error(int col, int actual) const {
    const char* name = sqlite3_column_name(st_, col);
    return err(std::string("Invalid column type ") + type_name(actual) + " at index: " + std::to_string(col) +
               ", name: " + (name ? name : ""));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<std::int64_t> Statement::int64(int col) const {
    // The type is asked for before the value, as here in the other readers, because a
    // sqlite3_column getter may convert the value and leave its type undefined.
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_INTEGER) return type_error(col, t);
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

Result<double> Statement::real(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t == SQLITE_FLOAT) return sqlite3_column_double(st_, col);
    // Integers beyond 2^53 may be rounded here.
    if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_, col));
    return type_error(col, t);
}

Result<std::string> Statement::text(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_TEXT) return type_error(col, t);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // The byte count is read after sqlite3_column_text, so it measures the UTF-8 form; using it
    // instead of the terminator keeps embedded zero bytes.
    std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
    if (!text::valid_utf8(s)) {
        const char* name = sqlite3_column_name(st_, col);
        return err("Die gespeicherte Spalte " + std::string(name ? name : std::to_string(col)) +
                   " enthält Text, der kein gültiges UTF-8 ist");
    }
    return s;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    // NULL alone gives the empty optional; a number in the column is still a type error from
    // text().
    if (is_null(col)) return std::optional<std::string>{};
    auto r = text(col);
    if (!r.ok()) return std::move(r).take_error();
    return std::optional<std::string>(std::move(r).value());
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    auto r = int64(col);
    if (!r.ok()) return std::move(r).take_error();
    return std::optional<std::int64_t>(*r);
}

Result<std::vector<std::uint8_t>> Statement::blob(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_BLOB) return type_error(col, t);
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    // For an empty blob SQLite returns a null pointer and n is 0, which gives an empty vector.
    return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace pallwick::db
