// Saving a long chat one message at a time and loading it back, beside the
// same work done by the sqlite3 command-line program on the same file.
#include "db/database.hpp"
#include "lib/commands.hpp"
#include "session/commands.hpp"
#include "shell/headless_app.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace pallwick;
namespace fs = std::filesystem;

namespace {

// Message ids pad the index to five digits and their timestamps start over after 86,400 messages,
// so ids keep one width and times keep rising only while this count stays below both limits.
constexpr int kMessages = 10'000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Builds the same row for either side from the session and index alone. For i = 3661 in "ours" the
// id is ours-m03661, the role assistant, the model opus and the time 01:01:01.661. An even index
// leaves the model unset, which the script writes as NULL.
db::ChatMessage message(const std::string& session_id, int i) {
    db::ChatMessage m;
    m.id = fmt::format("{}-m{:05}", session_id, i);
    m.session_id = session_id;
    m.role = i % 2 ? "assistant" : "user";
    m.content = fmt::format("Nachricht {} – {}", i, std::string(160, 'x'));
    if (i % 2) m.model = "opus";
    m.timestamp = fmt::format("2026-02-01T{:02}:{:02}:{:02}.{:03}Z", i / 3600 % 24, i / 60 % 60, i % 60, i % 1000);
    return m;
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Runs the sqlite3 program and answers its wall time, or a negative value.
double run_cli(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    // The command goes through the shell, which handles the redirections, so the time also covers
    // starting the shell and sqlite3.
    int rc = std::system(command.c_str());
    double ms = ms_since(start);
    if (rc != 0) {
        std::fprintf(stderr, "sqlite3 failed (%d): %s\n", rc, command.c_str());
        return -1;
    }
    return ms;
}

// A ratio above 1 means ours took longer. The check on `cli` catches the -1 of a failed run and
// keeps zero out of the division.
void report(const char* what, double ours, double cli) {
    if (cli <= 0)
        fmt::print("{:<28} {:>10.1f} ms   sqlite3: failed\n", what, ours);
    else
        fmt::print("{:<28} {:>10.1f} ms   sqlite3: {:>10.1f} ms   ratio {:.2f}\n", what, ours, cli, ours / cli);
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "pallwick-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `dir` may be taken from `tmpl` only
    // after this call.
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const fs::path file = dir / "pallwick.db";

    auto opened = db::Database::open(file);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto db = std::move(opened).value();
    {
        // This hold ends with the block, before the save loop takes its own. Both sessions must
        // exist before their messages, as the script below turns foreign keys on.
        auto lock = db->lock();
        auto made = db->conn().exec(
            "INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
            "('ours', 'Bench', 'x', 'x'), ('cli', 'Bench', 'x', 'x')");
        if (!made.ok()) return 1;
    }

    // Ours: each message under its own lock hold, as the page's saves run.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        auto lock = db->lock();
        // Building the message counts towards our time, whereas the script for sqlite3 is written
        // before its clock starts.
        auto saved = db->save_message(message("ours", i));
        if (!saved.ok()) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
    double ours_save = ms_since(start);

    shell::HeadlessApp app(dir);
    app.manage(db);
    CommandTable table;
    session::register_session_commands(table);
    // The clock restarts only now, so setting up the app and the command table stays out of the
    // load time.
    start = std::chrono::steady_clock::now();
    auto loaded = table.call(app, "load_messages", Json{{"sessionId", "ours"}});
    double ours_load = ms_since(start);
    // A load that succeeds with a different number of messages also ends the run, as its time
    // would not compare.
    if (!loaded.ok() || loaded->size() != static_cast<std::size_t>(kMessages)) {
        std::fprintf(stderr, "load_messages failed\n");
        return 1;
    }

    // The same statements, each its own transaction, through the program.
    const fs::path script = dir / "save.sql";
    {
        // The stream closes with this block, so the whole script is on file before sqlite3 reads
        // it.
        std::ofstream out(script);
        // SQLite keeps foreign key checks per connection, so the script has to ask for them
        // itself.
        out << "PRAGMA foreign_keys=ON;\n";
        for (int i = 0; i < kMessages; ++i) {
            auto m = message("cli", i);
            out << "INSERT OR REPLACE INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
                << "VALUES (" << sql_text(m.id) << ", " << sql_text(m.session_id) << ", " << sql_text(m.role)
                << ", " << sql_text(m.content) << ", " << (m.model ? sql_text(*m.model) : "NULL") << ", NULL, "
                << sql_text(m.timestamp) << ");\n";
        }
    }
    // The file already holds our 10,000 rows, so these inserts go into a filled table.
    double cli_save = run_cli(fmt::format("sqlite3 '{}' < '{}'", file.string(), script.string()));
    // Sending the output to /dev/null keeps the JSON formatting in the measured time but no
    // writing to disk.
    double cli_load = run_cli(fmt::format(
        "sqlite3 -json '{}' \"SELECT id, session_id, role, content, model, agent_id, timestamp FROM messages "
        "WHERE session_id = 'cli' ORDER BY timestamp ASC\" > /dev/null",
        file.string()));

    fmt::print("{} messages, file {}\n", kMessages, file.string());
    report("save_message one by one", ours_save, cli_save);
    report("load_messages", ours_load, cli_load);

    db.reset();
    std::error_code ec;
    // With an error code passed in, a failed removal doesn't throw, and the exit status stays 0.
    fs::remove_all(dir, ec);
    return 0;
}
