#pragma once
// A real store file in a temporary folder, reached through the dispatcher
// as the page reaches it.
#include "db/database.hpp"
#include "db/rows.hpp"
#include "lib/commands.hpp"
#include "lib/temp_dir.hpp"
#include "session/commands.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace pallwick::testing {

class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        auto opened = db::Database::open(dir / "pallwick.db");
        if (!opened.ok()) throw std::runtime_error(opened.error());
        db = std::move(opened).value();
        app.manage(db);
        session::register_session_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }

    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return app.invoke(command, args);
    }

    // The answer of a call that must succeed.
    Json must(const std::string& command, const Json& args = Json::object()) {
        auto r = call(command, args);
        EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? std::move(r).value() : Json();
    }

    // The rejection text of a call that must fail.
    std::string refusal(const std::string& command, const Json& args = Json::object()) {
        auto r = call(command, args);
        EXPECT_FALSE(r.ok()) << command << " " << args.dump() << " answered " << (r.ok() ? r->dump() : "");
        return r.ok() ? std::string() : r.error();
    }

    // Runs SQL straight on the store, outside any command.
    void sql(const std::string& batch) {
        auto lock = db->lock();
        auto r = db->conn().exec(batch);
        ASSERT_TRUE(r.ok()) << batch << ": " << r.error();
    }

    // The first column of every row of a query, as text (NULL as "NULL").
    std::vector<std::string> column(const std::string& query) {
        auto lock = db->lock();
        auto st = db->conn().prepare(query);
        EXPECT_TRUE(st.ok()) << query;
        std::vector<std::string> out;
        if (!st.ok()) return out;
        auto walked = st->each([&](const db::Statement& row) -> Result<void> {
            if (row.is_null(0)) {
                out.push_back("NULL");
                return ok();
            }
            auto t = row.text(0);
            if (t.ok()) {
                out.push_back(*t);
                return ok();
            }
            auto i = row.int64(0);
            out.push_back(i.ok() ? std::to_string(*i) : "?");
            return ok();
        });
        EXPECT_TRUE(walked.ok()) << query;
        return out;
    }

    std::string scalar(const std::string& query) {
        auto values = column(query);
        return values.empty() ? std::string("<no row>") : values.front();
    }

    // The plan SQLite chooses for a statement, one line per step.
    std::string plan(const std::string& query) {
        auto lock = db->lock();
        auto st = db->conn().prepare("EXPLAIN QUERY PLAN " + query);
        EXPECT_TRUE(st.ok()) << query;
        std::string out;
        if (!st.ok()) return out;
        auto walked = st->each([&](const db::Statement& row) -> Result<void> {
            auto detail = row.text(3);
            if (!detail.ok()) return std::move(detail).take_error();
            out += *detail + "\n";
            return ok();
        });
        EXPECT_TRUE(walked.ok()) << query;
        return out;
    }

    // Captures standard output around one call.
    Result<Json> call_logged(const std::string& command, const Json& args, std::string& log) {
        ::testing::internal::CaptureStdout();
        auto r = call(command, args);
        log = ::testing::internal::GetCapturedStdout();
        return r;
    }

    std::string new_session(const std::string& title = "Test") {
        return must("create_session", {{"title", title}})["id"].get<std::string>();
    }

    TempDir dir;
    shell::HeadlessApp app;
    CommandTable table;
    std::shared_ptr<db::Database> db;
};

// Local stamps must carry a real offset for the cases that mix clocks.
class BerlinTime {
public:
    BerlinTime() {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        had_ = old != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    ~BerlinTime() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace pallwick::testing
