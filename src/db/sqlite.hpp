#pragma once
// A thin layer over the SQLite C library: one owned connection, prepared
// statements with positional parameters and typed column reads. Errors are
// the library's own texts. Nothing here locks: callers hold the Database
// mutex for the whole statement sequence.
#include <pallwick/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pallwick::db {

// Switches the library to multi-thread mode and initialises it, once per
// process; fails when the library was built without thread safety.
Result<void> init_sqlite();

class Statement;

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : db_(handle) {}
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens read-write, creating the file, with URI names and without the
    // library's own per-connection mutex.
    static Result<Connection> open(const std::filesystem::path& path);

    // Runs a batch of statements one after the other; rows are discarded.
    Result<void> exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    // For statements that run again and again (a message saved, a page of
    // the chat read): compiled once and kept with the connection; handing
    // the Statement back resets it for the next use. A text that is in use
    // already is compiled afresh, so nesting stays correct.
    Result<Statement> prepare_cached(std::string_view sql);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    std::string errmsg() const;
    sqlite3* handle() const { return db_; }

private:
    struct Cached {
        sqlite3_stmt* st = nullptr;
        bool in_use = false;
    };
    void drop_cache();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Cached> cache_;
};

class Statement {
public:
    Statement(Statement&& o) noexcept
        : db_(o.db_), st_(std::exchange(o.st_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2 ... in the SQL.
    Result<void> bind(int index, std::nullopt_t);
    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, std::uint32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, double v);
    Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const std::vector<std::uint8_t>& v);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind(index, std::nullopt);
        return bind(index, *v);
    }

    // Binds the values to ?1, ?2 ... in order.
    template <class... A>
    Result<void> bind_all(const A&... values) {
        Result<void> r = ok();
        int i = 0;
        ((r.ok() ? (void)(r = bind(++i, values)) : (void)0), ...);
        return r;
    }

    // true: a row is ready; false: the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();
    Result<void> reset();

    // Typed reads of the current row; a value of another storage class is
    // an error, as is text that is not UTF-8.
    bool is_null(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<double> real(int col) const;  // integers are widened
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    Result<std::vector<std::uint8_t>> blob(int col) const;

    // Visits every row; fn(const Statement&) returns Result<void> and its
    // first error ends the walk.
    template <class F>
    Result<void> each(F&& fn) {
        for (;;) {
            auto r = step();
            if (!r.ok()) return std::move(r).take_error();
            if (!*r) return ok();
            auto v = fn(static_cast<const Statement&>(*this));
            if (!v.ok()) return v;
        }
    }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* st, bool* in_use = nullptr) : db_(db), st_(st), in_use_(in_use) {}
    Error type_error(int col, int actual) const;
    Result<void> check(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* st_;
    bool* in_use_;  // set for a statement the connection keeps: reset, not finalised
};

}  // namespace pallwick::db
