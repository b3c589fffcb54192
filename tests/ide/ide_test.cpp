// The IDE connector through its commands, against a WebSocket server written
// for the tests: connecting, the request frames on the wire, every kind of
// reply and every failure a caller can see.
#include "ide/commands.hpp"
#include "ide/state.hpp"
#include "ide/socket.hpp"
#include "ide/ws_server.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

using namespace pallwick;
using namespace pallwick::ide;
using pallwick::testing::id_of;
using pallwick::testing::WsServer;
using namespace std::chrono_literals;

namespace {

// A port on which nothing listens: taken from the system, then let go.
std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// Answers every request with its id and the given reply body.
WsServer::Script answer_with(const std::string& rest) {
    return [rest](WsServer::Session& s, const std::string& frame) {
        if (frame.empty()) return;
        s.text(R"({"id":")" + id_of(frame) + "\"" + rest + "}");
    };
}

class Ide : public ::testing::Test {
protected:
    explicit Ide(IdeTimings timings = {400ms, 500ms, 500ms}) {
        connector->timings = timings;
        app.manage(connector);
        register_ide_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
    }

    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return app.invoke(command, args);
    }
    Json status() { return *call("ide_status"); }
    Json connect(std::uint16_t port) { return *call("ide_connect", {{"port", port}}); }
    // Connects and waits until the attempt has an outcome, however long the
    // machine takes; returns the status then.
    Json open(std::uint16_t port) {
        (void)connect(port);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            Json s = status();
            if (s["connected"] == true || !s["last_error"].is_null() || std::chrono::steady_clock::now() > deadline)
                return s;
            std::this_thread::sleep_for(10ms);
        }
    }
    Result<Json> ide_call(const std::string& command, const Json& args = Json::object()) {
        return call("ide_call", {{"command", command}, {"args", args}});
    }
    std::future<Result<Json>> ide_call_async(const std::string& command) {
        return std::async(std::launch::async, [this, command] { return ide_call(command); });
    }
    static std::string error_of(const Result<Json>& r) { return r.ok() ? "ok: " + r->dump() : r.error(); }

    std::shared_ptr<IdeConnector> connector = std::make_shared<IdeConnector>();
    shell::HeadlessApp app;
    CommandTable table;
};

}  // namespace

TEST_F(Ide, BeforeAnyConnectNothingIsConnectedAndStatusChangesNothing) {
    const std::string fresh = R"({"connected":false,"port":7890,"last_error":null})";
    EXPECT_EQ(status().dump(), fresh);
    EXPECT_EQ(error_of(ide_call("getStatus")), "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
    EXPECT_EQ(*call("ide_disconnect"), Json(nullptr));
    EXPECT_EQ(status().dump(), fresh);
    EXPECT_EQ(status(), status());
}

TEST_F(Ide, ArgumentsOfTheWrongTypeAreRefusedBeforeTheCommandRuns) {
    EXPECT_FALSE(call("ide_connect", {{"port", 70000}}).ok());
    EXPECT_FALSE(call("ide_connect", {{"port", "7890"}}).ok());
    EXPECT_FALSE(call("ide_call", {{"command", "ping"}}).ok()) << "args is required";
    EXPECT_FALSE(call("ide_call", {{"command", 1}, {"args", nullptr}}).ok());
    EXPECT_EQ(status()["port"], 7890);
}

TEST_F(Ide, RefusedConnectionIsReportedAndLaterCallsFindTheChannelClosed) {
    std::uint16_t port = free_port();
    Json s = open(port);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["port"], port);
    ASSERT_TRUE(s["last_error"].is_string());
    EXPECT_FALSE(s["last_error"].get<std::string>().empty());

    EXPECT_EQ(error_of(ide_call("ping")), "Kanal geschlossen");
    EXPECT_EQ(*call("ide_disconnect"), Json(nullptr));
    EXPECT_EQ(status()["last_error"], s["last_error"]) << "disconnect keeps the error";
    EXPECT_EQ(error_of(ide_call("ping")), "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
}

TEST_F(Ide, ConnectWithoutPortUsesTheDefaultPort) {
    Json s = *call("ide_connect", Json::object());
    EXPECT_EQ(s["port"], 7890);
}

TEST_F(Ide, RequestFramesCarryFreshIdsAndTheirKeysInOrder) {
    WsServer server(answer_with(R"(,"result":{"openFile":"a.cpp","cursorLine":3})"));
    ASSERT_FALSE(open(free_port())["last_error"].is_null());  // leaves an error behind
    Json s = open(server.port());
    EXPECT_EQ(s.dump(), Json({{"connected", true}, {"port", server.port()}, {"last_error", nullptr}}).dump());

    EXPECT_EQ(error_of(ide_call("getStatus")), R"(ok: {"openFile":"a.cpp","cursorLine":3})");
    EXPECT_EQ(error_of(ide_call("ping", {{"z", 1}, {"a", {1, 2}}})), R"(ok: {"openFile":"a.cpp","cursorLine":3})");

    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 2u);
    std::regex shape(R"(\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","command":"getStatus","args":\{\}\})");
    EXPECT_TRUE(std::regex_match(frames[0], shape)) << frames[0];
    EXPECT_EQ(frames[1].substr(frames[1].find(",\"command\"")), R"(,"command":"ping","args":{"z":1,"a":[1,2]}})");
    EXPECT_NE(id_of(frames[0]), id_of(frames[1]));
}

// Each row: what the server sends for a request (ID stands for the request's
// id), and what the caller gets. Frames the connector must ignore are
// followed by a valid reply, so a row that would be taken shows its own
// outcome instead of "ok: \"after\"".
TEST_F(Ide, RepliesAreMatchedByIdAndReadByTheirRules) {
    struct Case {
        std::vector<std::string> frames;
        bool binary_first = false;
        std::string outcome;
    };
    const std::string after = R"({"id":"ID","result":"after"})";
    const std::vector<Case> cases = {
        {{R"({"id":"ID","result":{"x":[1,2]}})"}, false, R"(ok: {"x":[1,2]})"},
        {{R"({"id":"ID","error":"kaputt","result":1})"}, false, "kaputt"},
        {{R"({"result":1,"error":"","id":"ID"})"}, false, ""},
        {{R"({"id":"ID"})"}, false, "ok: null"},
        {{R"({"id":"ID","result":null,"error":null,"extra":true})"}, false, "ok: null"},
        {{R"({"result":7,"id":"ID"})"}, false, "ok: 7"},
        // Ignored frames.
        {{R"({"id":1,"result":"number id"})", after}, false, R"(ok: "after")"},
        {{R"({"id":"ID","error":{"code":1}})", after}, false, R"(ok: "after")"},
        {{R"({"id":"ID","error":"twice","id":"ID"})", after}, false, R"(ok: "after")"},
        {{R"({"id":"ID","result":"trailing"} x)", after}, false, R"(ok: "after")"},
        {{"not json", after}, false, R"(ok: "after")"},
        {{R"(["ID","array"])", after}, false, R"(ok: "after")"},
        {{R"({"id":"someone-else","result":"unknown id"})", after}, false, R"(ok: "after")"},
        {{R"({"id":"ID","result":"binary"})", after}, true, R"(ok: "after")"},
    };
    for (const auto& c : cases) {
        WsServer server([&c](WsServer::Session& s, const std::string& frame) {
            if (frame.empty()) return;
            std::string id = id_of(frame);
            for (std::size_t i = 0; i < c.frames.size(); ++i) {
                std::string f = std::regex_replace(c.frames[i], std::regex("\"ID\""), "\"" + id + "\"");
                if (i == 0 && c.binary_first)
                    s.binary(f);
                else
                    s.text(f);
            }
        });
        ASSERT_EQ(open(server.port())["connected"], true);
        EXPECT_EQ(error_of(ide_call("getStatus")), c.outcome) << c.frames[0];
        (void)call("ide_disconnect");
    }
}

TEST_F(Ide, RepliesInAnotherOrderReachTheirOwnCallersAndRepeatsAreDropped) {
    std::vector<std::string> held;
    WsServer server([&held](WsServer::Session& s, const std::string& frame) {
        if (frame.empty()) return;
        auto command = Json::parse(frame)["command"].get<std::string>();
        if (command == "third") {
            s.text(R"({"id":")" + id_of(frame) + R"(","result":"third"})");
            return;
        }
        held.push_back(frame);
        if (held.size() < 2) return;
        // Both are waiting: answer the second first, then the first twice.
        for (int i : {1, 0, 0}) {
            auto f = Json::parse(held[i]);
            s.text(R"({"id":")" + f["id"].get<std::string>() + R"(","result":")" + f["command"].get<std::string>() +
                   "\"}");
        }
    });
    ASSERT_EQ(open(server.port())["connected"], true);
    auto first = ide_call_async("first");
    ASSERT_EQ(server.wait_for_frames(1), 1u);
    auto second = ide_call_async("second");
    EXPECT_EQ(error_of(first.get()), R"(ok: "first")");
    EXPECT_EQ(error_of(second.get()), R"(ok: "second")");
    EXPECT_EQ(error_of(ide_call("third")), R"(ok: "third")") << "the repeated reply did no harm";
}

TEST_F(Ide, AnIdeThatNeverAnswersEndsTheCallWithTheTimeOut) {
    WsServer server([](WsServer::Session&, const std::string&) {});
    ASSERT_EQ(open(server.port())["connected"], true);
    EXPECT_EQ(error_of(ide_call("getStatus")), "IDE-Timeout (10s)");
    EXPECT_EQ(status()["connected"], true) << "a silent IDE is still connected";
}

TEST_F(Ide, TheIdeClosingTheConnectionLosesItAndTheNextWriteFails) {
    WsServer server([](WsServer::Session& s, const std::string& frame) {
        if (frame.empty()) s.close();
    });
    // The server closes right after the opening handshake, so the connect
    // may already be over by the end of its pause: waiting for an outcome
    // (`open`) would wait for a `connected` true that is never seen.
    (void)connect(server.port());
    // The server's close returns once the client has answered it, and the
    // client recorded the opened connection before its reader could see
    // the close; ask until the reader's end is visible.
    ASSERT_EQ(server.wait_for_ends(1), std::vector<std::string>{"server-closed"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (status()["connected"] == true && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status().dump(), Json({{"connected", false}, {"port", server.port()}, {"last_error", nullptr}}).dump());

    EXPECT_EQ(error_of(ide_call("getStatus")), "IDE-Antwort verloren");
    ASSERT_TRUE(status()["last_error"].is_string());
    EXPECT_EQ(error_of(ide_call("getStatus")), "Kanal geschlossen");
}

TEST_F(Ide, DisconnectWithACallWaitingLetsTheReplyThroughThenClosesWithoutACloseFrame) {
    std::promise<void> release;
    auto released = release.get_future().share();
    WsServer server([released](WsServer::Session& s, const std::string& frame) {
        if (frame.empty()) return;
        released.wait();
        s.text(R"({"id":")" + id_of(frame) + R"(","result":"late"})");
    });
    ASSERT_EQ(open(server.port())["connected"], true);
    auto waiting = ide_call_async("getStatus");
    ASSERT_EQ(server.wait_for_frames(1), 1u);

    EXPECT_EQ(*call("ide_disconnect"), Json(nullptr));
    EXPECT_EQ(status()["connected"], false);
    EXPECT_EQ(error_of(ide_call("ping")), "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
    release.set_value();
    EXPECT_EQ(error_of(waiting.get()), R"(ok: "late")");
    EXPECT_EQ(server.wait_for_ends(1), std::vector<std::string>{"tcp"});
}

TEST_F(Ide, DisconnectWithNothingWaitingClosesTheTcpConnectionWithoutACloseFrame) {
    WsServer server(answer_with(""));
    ASSERT_EQ(open(server.port())["connected"], true);
    EXPECT_EQ(*call("ide_disconnect"), Json(nullptr));
    EXPECT_EQ(server.wait_for_ends(1), std::vector<std::string>{"tcp"});
    EXPECT_EQ(status()["port"], server.port());
}

TEST_F(Ide, ANewConnectReplacesTheOldConnection) {
    WsServer first(answer_with(R"(,"result":"first")"));
    WsServer second(answer_with(R"(,"result":"second")"));
    ASSERT_EQ(open(first.port())["connected"], true);
    ASSERT_EQ(open(second.port())["connected"], true);
    EXPECT_EQ(first.wait_for_ends(1), std::vector<std::string>{"tcp"}) << "the old queue lost its last sender";
    EXPECT_EQ(error_of(ide_call("getStatus")), R"(ok: "second")");
}

// A connection that dies after a newer connect has succeeded must not mark
// the new one as lost.
TEST_F(Ide, AnOldConnectionDyingLeavesTheNewOneConnected) {
    std::promise<void> close_now;
    auto closing = close_now.get_future().share();
    WsServer old_ide([closing](WsServer::Session& s, const std::string& frame) {
        if (frame.empty()) return;
        closing.wait();
        s.close();
    });
    WsServer new_ide(answer_with(R"(,"result":"new")"));
    ASSERT_EQ(open(old_ide.port())["connected"], true);
    auto waiting = ide_call_async("getStatus");  // keeps the old connection alive
    ASSERT_EQ(old_ide.wait_for_frames(1), 1u);
    ASSERT_EQ(open(new_ide.port())["connected"], true);

    close_now.set_value();
    old_ide.wait_for_ends(1);
    EXPECT_EQ(error_of(waiting.get()), "IDE-Timeout (10s)");
    EXPECT_EQ(status()["connected"], true);
    EXPECT_EQ(status()["last_error"], nullptr);
    EXPECT_EQ(error_of(ide_call("getStatus")), R"(ok: "new")");
}

// Replies take as long as they like here: an outcome other than the reply
// cannot be the time-out.
class IdeLongWait : public Ide {
protected:
    IdeLongWait() : Ide(IdeTimings{400ms, 60000ms, 5000ms}) {}
};

// Many calls to an IDE that does not answer them wait without a thread: a
// local command is answered meanwhile, and the replies still reach their
// callers once they come.
TEST_F(IdeLongWait, CallsToASilentIdeHoldNoCommandThread) {
    table.add("probe_local", [](Ctx&) -> CmdResult { return Json("da"); });
    WsServer server([held = std::vector<std::string>()](WsServer::Session& s, const std::string& frame) mutable {
        if (frame.empty()) return;
        held.push_back(frame);
        if (Json::parse(frame)["command"] != "release") return;
        for (const auto& f : held) {
            Json req = Json::parse(f);
            s.text(Json({{"id", req["id"]}, {"result", req["command"]}}).dump());
        }
    });
    ASSERT_EQ(open(server.port())["connected"], true);

    // More than the command threads there are.
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 4;
    std::vector<std::future<Result<Json>>> calls;
    for (unsigned i = 0; i < n; ++i) calls.push_back(ide_call_async("c" + std::to_string(i)));
    ASSERT_GE(server.wait_for_frames(4), 4u);

    auto probe = std::async(std::launch::async, [this] { return call("probe_local"); });
    bool answered = probe.wait_for(10s) == std::future_status::ready;
    std::size_t calls_done = 0;
    for (auto& c : calls) calls_done += c.wait_for(0s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the local command waited for the silent IDE";
    EXPECT_EQ(calls_done, 0u);

    ASSERT_EQ(server.wait_for_frames(n), n);
    EXPECT_EQ(error_of(ide_call("release")), R"(ok: "release")");
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(error_of(calls[i].get()), "ok: \"c" + std::to_string(i) + "\"");
    EXPECT_EQ(error_of(probe.get()), R"(ok: "da")");
}

// A reply that is not valid UTF-8 in a text frame breaks the protocol: the
// connection ends at once, the waiting call loses its reply, and the status
// tells why; also when the IDE then reads nothing, not even our close.
TEST_F(IdeLongWait, AReplyThatBreaksTheProtocolEndsTheConnection) {
    for (bool reads_on : {true, false}) {
        std::promise<void> done;
        auto finished = done.get_future().share();
        WsServer server([finished, reads_on](WsServer::Session& s, const std::string& frame) {
            if (frame.empty()) return;
            s.text(R"({"id":")" + id_of(frame) + "\",\"result\":\"\xff\xfe\"}");
            if (!reads_on) finished.wait();
        });
        struct Release {
            std::promise<void>& p;
            ~Release() { p.set_value(); }
        } release{done};
        ASSERT_EQ(open(server.port())["connected"], true);
        EXPECT_EQ(error_of(ide_call("getStatus")), "IDE-Antwort verloren") << reads_on;
        Json s = status();
        EXPECT_EQ(s["connected"], false) << reads_on;
        ASSERT_TRUE(s["last_error"].is_string()) << reads_on;
        if (reads_on) {
            EXPECT_EQ(s["last_error"].get<std::string>().rfind("Antwort der IDE verletzt das WebSocket-Protokoll: ", 0),
                      0u)
                << s["last_error"];
        }
        EXPECT_EQ(error_of(ide_call("getStatus")), "Kanal geschlossen") << reads_on;
    }
}

class IdeSlowOpening : public Ide {
protected:
    IdeSlowOpening() : Ide(IdeTimings{50ms, 5000ms, 1000ms}) {}
};

// A server that accepts TCP and never answers the opening handshake: the
// attempt ends after the open time-out like a refused one, and a call that
// was queued meanwhile loses its reply.
TEST_F(IdeSlowOpening, AHandshakeThatNeverCompletesFailsTheAttempt) {
    WsServer silent(nullptr, /*handshake=*/false);
    Json s = connect(silent.port());
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["last_error"], nullptr) << "still opening when the pause ended";

    EXPECT_EQ(error_of(ide_call("getStatus")), "IDE-Antwort verloren");
    Json after = status();
    EXPECT_EQ(after["connected"], false);
    EXPECT_EQ(after["last_error"], "Zeitüberschreitung beim Verbindungsaufbau");
    EXPECT_EQ(error_of(ide_call("getStatus")), "Kanal geschlossen");
}

// The fixed pause after a connect, made long enough that any attempt on
// this machine ends within it: the returned record is then its outcome.
class IdeGenerousPause : public Ide {
protected:
    IdeGenerousPause() : Ide(IdeTimings{3000ms, 500ms, 500ms}) {}
};

TEST_F(IdeGenerousPause, ConnectReturnsTheOutcomeOfAnAttemptThatEndsWithinThePause) {
    std::uint16_t port = free_port();
    Json refused = connect(port);
    EXPECT_EQ(refused["connected"], false);
    EXPECT_EQ(refused["port"], port);
    EXPECT_TRUE(refused["last_error"].is_string());

    WsServer server(answer_with(""));
    EXPECT_EQ(connect(server.port()).dump(),
              Json({{"connected", true}, {"port", server.port()}, {"last_error", nullptr}}).dump());
}

class IdeRealTime : public Ide {
protected:
    IdeRealTime() : Ide(IdeTimings{}) {}
};

TEST_F(IdeRealTime, TheReplyWaitIsTenSeconds) {
    WsServer server([](WsServer::Session&, const std::string&) {});
    ASSERT_EQ(open(server.port())["connected"], true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(ide_call("getStatus")), "IDE-Timeout (10s)");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 30s);
}

TEST(IdeProtocol, RequestFrameIsCompactWithItsKeysInOrder) {
    EXPECT_EQ(request_frame("i", "c\"", Json::parse(R"({"b":1,"a":[true,null]})")),
              R"({"id":"i","command":"c\"","args":{"b":1,"a":[true,null]}})");
}
