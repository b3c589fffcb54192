// A knowledge server that accepts connections and never answers: commands
// that wait on it hold up no local command, and the process ends cleanly
// while connection attempts to it are still under way.
#include "knowledge/keywords.hpp"
#include "knowledge/mysql_client.hpp"
#include "knowledge/session_hints.hpp"
#include "lib/outside_calls.hpp"
#include "loopback.hpp"
#include "page.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace pallwick;
using namespace pallwick::knowledge;
using pallwick::testing::Loopback3306;

namespace {

MysqlConfig config_for(const Loopback3306& server) {
    return MysqlConfig{server.address(), "nobody", "secret-word", "none", 3306};
}

}  // namespace

// The process ends (an orderly exit with its exit handlers) while threads of
// the outside-call pool are inside the client library, connecting to a
// silent server; it must neither crash nor wait out the connect time-out.
// Each way of connecting runs in a few fresh processes: the fault this
// guards against showed only now and then.
TEST(KnowledgeExitDeathTest, ExitWhileConnectionAttemptsAreUnderWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Way { Take, TakeWithin, TakeWithinGivenUp };
    for (Way way : {Way::Take, Way::TakeWithin, Way::TakeWithinGivenUp}) {
        for (int round = 0; round < 5; ++round) {
            EXPECT_EXIT(
                {
                    Loopback3306 silent(Loopback3306::Kind::Silent);
                    if (!silent.usable()) std::_Exit(3);
                    ConnectionPool pool(config_for(silent));
                    std::promise<void> gave_up;
                    auto gave_up_seen = gave_up.get_future();
                    for (int i = 0; i < 3; ++i)
                        outside::pool().post([&pool, way, &gave_up, i] {
                            if (way == Way::Take) {
                                (void)pool.take();
                            } else if (way == Way::TakeWithin) {
                                (void)pool.take_within(std::chrono::hours(1));
                            } else {
                                auto taken = pool.take_within(std::chrono::milliseconds(i == 0 ? 1 : 3'600'000));
                                if (i == 0 && !taken) gave_up.set_value();
                            }
                        });
                    if (way == Way::TakeWithinGivenUp) gave_up_seen.wait();
                    for (int i = 0; i < (way == Way::TakeWithinGivenUp ? 2 : 3); ++i)
                        if (!silent.accept_one()) std::_Exit(4);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "")
                << "way " << static_cast<int>(way) << ", round " << round;
        }
    }
}

// The same while a query waits for the server's answer: the wait has no time
// limit of its own, and still the exit neither hangs nor crashes.
TEST(KnowledgeExitDeathTest, ExitWhileAQueryWaitsForTheServer) {
    const char* host = std::getenv("PALLWICK_TEST_MYSQL_HOST");
    if (!host) GTEST_SKIP() << "PALLWICK_TEST_MYSQL_HOST ist nicht gesetzt (scripts/test setzt es)";
    auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
    const MysqlConfig config{host, env("PALLWICK_TEST_MYSQL_USER"), env("PALLWICK_TEST_MYSQL_PASS"),
                             env("PALLWICK_TEST_MYSQL_DB"), 3306};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A marker of this process, so that it finds its own query in
            // the server's process list.
            const std::string query = "SELECT SLEEP(30), " + std::to_string(::getpid());
            ConnectionPool pool(config);
            outside::pool().post([&pool, &query] {
                auto conn = pool.take();
                if (!conn.ok()) std::_Exit(6);
                (void)(*conn)->query(query);
            });
            ConnectionPool watcher(config);
            auto watch = watcher.take();
            if (!watch.ok()) std::_Exit(7);
            for (;;) {
                auto rows = (*watch)->execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = ?",
                                              {query});
                if (!rows.ok()) std::_Exit(8);
                auto running = (*rows)[0].i64(0);
                if (running.ok() && *running > 0) break;
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// After the client library's calls were ended, nothing enters it again: a
// new attempt fails at once instead of touching a library being torn down.
TEST(KnowledgeExitDeathTest, NoCallEntersTheLibraryAfterItsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Loopback3306 silent(Loopback3306::Kind::Silent);
            ConnectionPool pool(config_for(silent));
            end_client_library_calls();
            auto taken = pool.take_within(std::chrono::hours(1));
            const bool refused = taken && !taken->ok() && taken->error() == "MySQL-Client ist beendet";
            std::exit(refused ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// Knowledge calls against a silent server, more than there are command
// threads and threads of the outside-call pool together: a local command
// still answers, and the hints give up within their limit, while all of
// those calls still wait.
TEST(KnowledgeStall, LocalCommandAnswersWhileKnowledgeCallsStall) {
    Loopback3306 silent(Loopback3306::Kind::Silent);
    ASSERT_TRUE(silent.usable());
    setenv("CLAUDE_MYSQL_HOST", silent.address().c_str(), 1);
    setenv("CLAUDE_MYSQL_USER", "nobody", 1);
    setenv("CLAUDE_MYSQL_PASS", "secret-word", 1);
    setenv("CLAUDE_MYSQL_DB", "none", 1);

    KnowledgePage page;
    const std::size_t stalled = 2 * std::max(4u, std::thread::hardware_concurrency() * 2) + outside::pool().size();
    std::vector<std::future<Result<Json>>> calls;
    for (std::size_t i = 0; i < stalled; ++i)
        calls.push_back(std::async(std::launch::async, [&page, i] {
            return page.call("get_tool_hints", {{"tool", "Bash"}, {"command", "npm test " + std::to_string(i)}});
        }));
    // Every thread of the outside-call pool is inside a connection attempt.
    for (std::size_t i = 0; i < outside::pool().size(); ++i) ASSERT_TRUE(silent.accept_one());

    auto local = page.call("extract_message_keywords", {{"message", "docker compose startet nicht"}});
    ASSERT_TRUE(local.ok()) << local.error();
    EXPECT_EQ(*local, Json(extract_keywords("docker compose startet nicht")));
    // The hints of the message path wait for a thread of the full pool only
    // within their limit, and then go without.
    ::testing::internal::CaptureStdout();
    auto hints = load_session_hints("haushalt");
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hints.ok()) << hints.error();
    EXPECT_EQ(*hints, "");
    EXPECT_EQ(log, "📋 Proaktive KB-Abfrage: 'haushalt fehler workaround aktiv'\n"
                   "⚠️ KB-Hints: DB-Timeout (3s)\n");

    std::size_t still_waiting = 0;
    for (auto& c : calls)
        if (c.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++still_waiting;
    EXPECT_EQ(still_waiting, stalled) << "a knowledge call ended before the others could answer";

    silent.close_all();  // the waiting calls now fail, each with the client's text
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_FALSE(r.ok());
    }
}
