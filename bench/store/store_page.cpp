// The local store as the page uses it, in the real program under a display
// (bench/store_page.sh runs it on a private D-Bus bus; without DISPLAY it
// starts its own Xvfb):
//
//   build/bench/store/store_page [runs, default 3]
//
// - 10,000 save_message from the page, each awaited before the next, into
//   one session; reference: the sqlite3 program saving the same 10,000 rows,
//   each in its own transaction, into a file of the same schema.
// - load_messages of those 10,000 from the page; reference: sqlite3 -json
//   reading the same rows.
// - Carrying those 10,000 stored messages into the page: load_messages in
//   the program started anew on that store, against the plain engine
//   (bench/raw_engine) answering a page's call with the same messages as
//   the JSON text the program answers, read from a file. Both run side by
//   side on the same display and home folder; each is waited on until it
//   is quiet after its start and loads once unmeasured, then the loads of
//   the two take turns, kCarryPairs of each, so that what the machine does
//   meanwhile falls on both alike. A run's ratio is the median of its
//   pairs' ratios.
// - Opening a session of 2,000 stored messages: from process start to the
//   newest message on screen, and the PSS of the program with its web
//   processes then; reference: the same for a session of one page (the 50
//   messages the page reads first), so that what is left is what the
//   length of the session costs. A one-message session is shown beside.
//
// Each run measures ours and the reference alternately; ratios are taken
// per run and shown as min/median/max over the runs (the first two rows
// pair each load of ours with the same load of the reference).
#include "db/database.hpp"
#include "e2e/webdriver.hpp"
#include "lib/commands.hpp"
#include "session/commands.hpp"
#include "session/text_answer.hpp"
#include "shell/headless_app.hpp"
#include "own_display.hpp"
#include "proc_stats.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

constexpr int kSaved = 10'000;
constexpr int kLongSession = 2'000;
constexpr int kLoads = 3;
// Pairs of loads per run in the carrying row: a run's median then stands
// on more than one slow load of either side.
constexpr int kCarryPairs = 7;
constexpr int kOnePage = 50;  // what the page reads first
constexpr const char* kNewestMark = "NEUESTE-NACHRICHT";
constexpr const char* kMessageColumns = "id, session_id, role, content, model, agent_id, timestamp";

double median(std::vector<double> v);

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The i-th saved message, the same on the page and for sqlite3.
std::string saved_content(int i) { return fmt::format("Nachricht {} – {}", i, std::string(160, 'x')); }

constexpr const char* kSaveFromPage = R"JS(
const [n, done] = arguments;
(async () => {
  const P = window.__PALLWICK__;
  const s = await P.invoke('create_session', { title: 'Bench' });
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const assistant = i % 2 === 1;
    await P.invoke('save_message', { message: { id: `page-m${i}`, session_id: s.id,
      role: assistant ? 'assistant' : 'user', content: `Nachricht ${i} – ${'x'.repeat(160)}`,
      model: assistant ? 'opus' : null, agent_id: null,
      timestamp: new Date(Date.UTC(2026, 1, 1) + i * 1000 + (i % 1000)).toISOString() } });
  }
  return { sessionId: s.id, ms: performance.now() - t0 };
})().then(done, (e) => done(String(e)));
)JS";

// The same calls to a command that stores nothing (present in test builds):
// what the round trip alone costs. Answers null without it.
constexpr const char* kEchoFromPage = R"JS(
const [n, done] = arguments;
(async () => {
  const P = window.__PALLWICK__;
  try { await P.invoke('test_echo', { value: 0 }); } catch { return null; }
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    await P.invoke('test_echo', { value: { id: `page-m${i}`, session_id: 'x', role: 'user',
      content: `Nachricht ${i} – ${'x'.repeat(160)}`, model: null, agent_id: null,
      timestamp: new Date(Date.UTC(2026, 1, 1) + i * 1000).toISOString() } });
  }
  return performance.now() - t0;
})().then(done, (e) => done(String(e)));
)JS";

// The plain engine's page asks for the same messages, prepared in a file.
constexpr const char* kLoadIntoRawPage = R"JS(
const [path, done] = arguments;
const t0 = performance.now();
window.rawInvoke('file', { path })
  .then((list) => done({ ms: performance.now() - t0, count: list.length }), (e) => done(String(e)));
)JS";

constexpr const char* kLoadFromPage = R"JS(
const [sessionId, done] = arguments;
const t0 = performance.now();
window.__PALLWICK__.invoke('load_messages', { sessionId })
  .then((list) => done({ ms: performance.now() - t0, count: list.length }), (e) => done(String(e)));
)JS";

// Epoch milliseconds once the newest message is in the chat's view, else 0.
constexpr const char* kNewestShown = R"JS(
const rows = document.querySelectorAll('.chat-panel .messages .message');
const last = rows[rows.length - 1];
if (!last || !last.textContent.includes(arguments[0])) return 0;
const r = last.getBoundingClientRect();
return r.bottom > 0 && r.top < innerHeight ? Date.now() : 0;
)JS";

// Runs a program with an argument list, standard input and output from
// and to the given files; answers its wall time, or a negative value.
double run_timed(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = ms_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

struct Samples {
    std::vector<double> ours, reference;
};

// Where the time of the page's saves and loads goes, per run.
struct Parts {
    std::vector<double> echo_ms;         // 10,000 round trips that store nothing
    std::vector<double> native_save_ms;  // 10,000 saves in the process, no page
    std::vector<double> native_load_ms;  // load_messages in the process, answer as JSON text
    std::vector<double> rows_at_open;    // messages in the chat when the open was measured
};

bool wait_for_page(WebDriver& wd) {
    for (int i = 0; i < 600; ++i) {
        auto up = wd.execute("return !!document.querySelector('.titlebar .badge.version');");
        if (up.ok() && *up == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The text of load_messages of a whole session, as the page gets it.
std::optional<std::string> loaded_text(const CommandTable& table, Host& app, const std::string& session_id) {
    auto answer = std::make_shared<TextAnswer>();
    Ctx ctx{app, "main", "load_messages"};
    table.find("load_messages")->run(ctx, Json{{"sessionId", session_id}}, answer);
    if (answer->text.empty()) return std::nullopt;
    return std::move(answer->text);
}

// One run of the save and load rows.
// The saves and the load without the page: the command table run in the
// process on a file of its own, the answer written out as JSON text.
bool native_parts(const fs::path& dir, Parts& parts) {
    auto opened = db::Database::open(dir / "native.db");
    if (!opened.ok()) return false;
    auto db = std::move(opened).value();
    shell::HeadlessApp app(dir);
    app.manage(db);
    CommandTable table;
    session::register_session_commands(table);
    if (!table.call(app, "create_session", Json{{"title", "Bench"}}).ok()) return false;
    std::string sid = (*table.call(app, "get_active_session", Json::object()))["id"];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSaved; ++i) {
        bool assistant = i % 2 == 1;
        Json m = {{"id", fmt::format("native-m{}", i)}, {"session_id", sid},
                  {"role", assistant ? "assistant" : "user"}, {"content", saved_content(i)},
                  {"model", assistant ? Json("opus") : Json(nullptr)}, {"agent_id", nullptr},
                  {"timestamp", fmt::format("2026-02-01T{:02}:{:02}:{:02}.{:03}Z", i / 3600 % 24, i / 60 % 60,
                                            i % 60, i % 1000)}};
        if (!table.call(app, "save_message", Json{{"message", std::move(m)}}).ok()) return false;
    }
    parts.native_save_ms.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    auto text = loaded_text(table, app, sid);
    parts.native_load_ms.push_back(ms_since(start));
    return text.has_value();
}

// The messages of `session_id` in the program's store, written out as the
// JSON text load_messages answers the page.
bool write_loaded(const fs::path& db_path, const std::string& session_id, const fs::path& out) {
    auto opened = db::Database::open(db_path);
    if (!opened.ok()) return false;
    shell::HeadlessApp app(db_path.parent_path());
    app.manage(std::move(opened).value());
    CommandTable table;
    session::register_session_commands(table);
    auto text = loaded_text(table, app, session_id);
    if (!text) return false;
    std::ofstream file(out, std::ios::binary);
    file << *text;
    return static_cast<bool>(file);
}

// A program under the driver, waited on until its page can call.
std::unique_ptr<WebDriver> start_page(const fs::path& binary, std::vector<std::string> args, const TempHome& home,
                                      const char* ready) {
    auto started = WebDriver::start({.binary = binary, .args = std::move(args), .env = home.env()});
    if (!started.ok()) {
        std::fprintf(stderr, "%s: %s\n", binary.filename().c_str(), started.error().c_str());
        return nullptr;
    }
    auto wd = std::move(started).value();
    (void)wd->set_timeouts(600000, std::nullopt);
    for (int i = 0; i < 600; ++i) {
        auto up = wd->execute(std::string("return !!(") + ready + ");");
        if (up.ok() && *up == true) return wd;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "%s: die Seite wurde nicht bereit\n", binary.filename().c_str());
    return nullptr;
}

// One load in a page; its time in the page, or nothing.
std::optional<double> load_once(WebDriver& wd, const char* script, const std::string& arg, const char* who) {
    auto loaded = wd.execute_async(script, Json::array({arg}));
    if (!loaded.ok() || !loaded->is_object() || (*loaded)["count"] != kSaved) {
        std::fprintf(stderr, "%s laden: %s\n", who, loaded.ok() ? loaded->dump().c_str() : loaded.error().c_str());
        return std::nullopt;
    }
    return (*loaded)["ms"].get<double>();
}

// The stored messages carried into the program's page and into the plain
// engine's, side by side; adds each side's load times and the run's ratio.
bool carry_both(const TempHome& home, const std::string& session_id, const fs::path& file, Samples& carry,
                std::vector<double>& run_ratios) {
    auto ours = start_page(PALLWICK_BINARY, {}, home, "document.querySelector('.titlebar .badge.version')");
    auto raw = ours ? start_page(RAW_ENGINE_BINARY, {"#202326"}, home, "window.rawInvoke") : nullptr;
    if (!ours || !raw) return false;
    bench::wait_until_quiet(ours->program_pid());
    bench::wait_until_quiet(raw->program_pid());
    auto load_ours = [&] { return load_once(*ours, kLoadFromPage, session_id, "Pallwick"); };
    auto load_raw = [&] { return load_once(*raw, kLoadIntoRawPage, file.string(), "Roh-Engine"); };
    // The first load of each pays what only a first one pays.
    if (!load_ours() || !load_raw()) return false;
    // Strictly in turn: every load follows one of the other program, so
    // that none of either side finds the machine's caches as its own last
    // load left them.
    std::vector<double> ours_ms, raw_ms, pair_ratios;
    for (int i = 0; i < kCarryPairs; ++i) {
        auto a = load_ours();
        auto b = a ? load_raw() : std::nullopt;
        if (!a || !b || *b <= 0) return false;
        ours_ms.push_back(*a);
        raw_ms.push_back(*b);
        pair_ratios.push_back(*a / *b);
    }
    carry.ours.insert(carry.ours.end(), ours_ms.begin(), ours_ms.end());
    carry.reference.insert(carry.reference.end(), raw_ms.begin(), raw_ms.end());
    run_ratios.push_back(median(pair_ratios));
    return true;
}

bool save_and_load(Samples& saves, Samples& loads, Samples& carry, std::vector<double>& carry_ratios, Parts& parts) {
    auto home = TempHome::create();
    if (!home.ok()) return false;
    std::string session_id;
    {
        auto started = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
        if (!started.ok()) {
            std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
            return false;
        }
        auto& wd = **started;
        (void)wd.set_timeouts(600000, std::nullopt);
        if (!wait_for_page(wd)) return false;
        auto saved = wd.execute_async(kSaveFromPage, Json::array({kSaved}));
        if (!saved.ok() || !saved->is_object()) {
            std::fprintf(stderr, "Speichern: %s\n", saved.ok() ? saved->dump().c_str() : saved.error().c_str());
            return false;
        }
        saves.ours.push_back((*saved)["ms"].get<double>());
        session_id = (*saved)["sessionId"].get<std::string>();
        for (int i = 0; i < kLoads; ++i) {
            auto loaded = wd.execute_async(kLoadFromPage, Json::array({session_id}));
            if (!loaded.ok() || !loaded->is_object() || (*loaded)["count"] != kSaved) {
                std::fprintf(stderr, "Laden: %s\n", loaded.ok() ? loaded->dump().c_str() : loaded.error().c_str());
                return false;
            }
            loads.ours.push_back((*loaded)["ms"].get<double>());
        }
        auto echoed = wd.execute_async(kEchoFromPage, Json::array({kSaved}));
        if (echoed.ok() && echoed->is_number()) parts.echo_ms.push_back(echoed->get<double>());
    }
    // The same messages into the program started anew and into the plain
    // engine's page, in the same run. A failure here leaves the row without
    // this run's ratio.
    const fs::path answer = home->path() / "carried.json";
    if (!write_loaded(home->data_dir() / "de.pallwick.app/pallwick.db", session_id, answer) ||
        !carry_both(*home, session_id, answer, carry, carry_ratios))
        std::fprintf(stderr, "Tragen in die Seite ohne Daten\n");
    if (!native_parts(home->path(), parts)) {
        std::fprintf(stderr, "Messung im Prozess fehlgeschlagen\n");
        return false;
    }

    // The reference: a file of the same schema, the same rows.
    const fs::path file = home->path() / "reference.db";
    {
        auto db = db::Database::open(file);
        if (!db.ok()) return false;
        auto lock = (*db)->lock();
        if (!(*db)->conn()
                 .exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('cli', 'Bench', 'x', 'x')")
                 .ok())
            return false;
    }
    const fs::path script = home->path() / "save.sql";
    {
        std::ofstream out(script);
        // The program's own journal mode and commit durability.
        out << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nPRAGMA foreign_keys=ON;\n";
        for (int i = 0; i < kSaved; ++i) {
            bool assistant = i % 2 == 1;
            out << "INSERT OR REPLACE INTO messages (" << kMessageColumns << ") VALUES ("
                << sql_text(fmt::format("cli-m{}", i)) << ", 'cli', " << (assistant ? "'assistant'" : "'user'")
                << ", " << sql_text(saved_content(i)) << ", " << (assistant ? "'opus'" : "NULL") << ", NULL, "
                << sql_text(fmt::format("2026-02-01T{:02}:{:02}:{:02}.{:03}Z", i / 3600 % 24, i / 60 % 60, i % 60,
                                        i % 1000))
                << ");\n";
        }
    }
    double cli_save = run_timed({"sqlite3", file.string()}, script.string(), "/dev/null");
    if (cli_save < 0) {
        std::fprintf(stderr, "sqlite3 (Speichern) fehlgeschlagen\n");
        return false;
    }
    saves.reference.push_back(cli_save);
    const std::string query = fmt::format(
        "SELECT {} FROM messages WHERE session_id = 'cli' ORDER BY timestamp ASC", kMessageColumns);
    for (int i = 0; i < kLoads; ++i) {
        double ms = run_timed({"sqlite3", "-json", file.string(), query}, "/dev/null", "/dev/null");
        if (ms < 0) return false;
        loads.reference.push_back(ms);
    }
    return true;
}

// A stored session of n messages, half of them answers with code, the
// newest one carrying the mark; it is the active session.
bool seed_session(const fs::path& db_path, int n) {
    fs::create_directories(db_path.parent_path());
    auto db = db::Database::open(db_path);
    if (!db.ok()) return false;
    auto lock = (*db)->lock();
    auto& conn = (*db)->conn();
    if (!conn.exec("BEGIN").ok()) return false;
    if (!conn.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
                   "('lang', 'Lang', '2026-01-01T08:00:00+00:00', '2026-01-01T08:00:00+00:00');"
                   "INSERT INTO settings (key, value, updated_at) VALUES ('active_session_id', 'lang', 'x')")
             .ok())
        return false;
    auto st = conn.prepare(fmt::format("INSERT INTO messages ({}) VALUES (?1, 'lang', ?2, ?3, NULL, NULL, ?4)",
                                       kMessageColumns));
    if (!st.ok()) return false;
    for (int i = 0; i < n; ++i) {
        bool answer = i % 2 == 1;
        std::string content =
            i == n - 1 ? fmt::format("{} {}", kNewestMark, i)
            : answer   ? fmt::format("## Antwort {}\n\nHier ist **Code** mit *Erklärung*:\n\n```js\n{}```\n\n- eins\n"
                                     "- zwei\n\nFertig.",
                                     i, [] {
                                         std::string c;
                                         for (int k = 0; k < 8; ++k)
                                             c += "const x = [1, 2, 3].map((v) => v * 2);\nconsole.log(x);\n";
                                         return c;
                                     }())
                       : fmt::format("Frage {}: wie geht das?", i);
        auto stamp = fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", 8 + i / 3600, i / 60 % 60, i % 60);
        if (!st->bind_all(fmt::format("m{}", i), std::string(answer ? "assistant" : "user"), content, stamp).ok() ||
            !st->run().ok() || !st->reset().ok())
            return false;
    }
    return conn.exec("COMMIT").ok();
}

// Opens the program on a stored session of n messages; adds the time to
// the newest message on screen and the PSS then.
bool open_session(int n, std::vector<double>& ms, std::vector<double>& pss, std::vector<double>* rows = nullptr) {
    auto home = TempHome::create();
    if (!home.ok() || !seed_session(home->data_dir() / "de.pallwick.app/pallwick.db", n)) {
        std::fprintf(stderr, "Session mit %d Nachrichten nicht angelegt\n", n);
        return false;
    }
    auto started = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
    if (!started.ok()) {
        std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
        return false;
    }
    auto& wd = **started;
    pid_t pid = wd.program_pid();
    auto start = pid > 0 ? bench::process_start_epoch_ms(pid) : std::nullopt;
    if (!start) return false;
    // A start whose page never comes fails this run after two minutes
    // instead of holding the whole benchmark.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        auto shown = wd.execute(kNewestShown, Json::array({kNewestMark}));
        if (shown.ok() && shown->is_number() && shown->get<double>() > 0) {
            ms.push_back(shown->get<double>() - *start);
            // Memory once the page has drawn what it shows.
            (void)wd.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
            pss.push_back(bench::tree_pss_mb(pid));
            auto count = wd.execute("return document.querySelectorAll('.chat-panel .messages .message').length;");
            if (rows && count.ok() && count->is_number()) rows->push_back(count->get<double>());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "Die neueste Nachricht erschien nicht\n");
    return false;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* unit, int decimals = 0) {
    if (v.empty()) return "no data";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.{}f}/{:.{}f}/{:.{}f} {}", *lo, decimals, median(v), decimals, *hi, decimals, unit);
}

// Each sample of ours over the same sample of the reference.
std::vector<double> paired(const Samples& s) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < s.ours.size() && i < s.reference.size(); ++i)
        ratios.push_back(s.ours[i] / s.reference[i]);
    return ratios;
}

// One line: ours, the reference, the ratios, the goal and whether the
// median and the worst ratio meet it.
bool row(const char* name, const Samples& s, const std::vector<double>& ratios, const char* unit,
         const char* reference, double goal, const char* goal_text) {
    if (ratios.empty()) {
        fmt::print("{}: no data: NOT MET\n", name);
        return false;
    }
    double m = median(ratios);
    double worst = *std::max_element(ratios.begin(), ratios.end());
    std::string verdict = goal <= 0                     ? "for the record"
                          : m <= goal && worst <= goal ? "met (median and worst run)"
                                                       : fmt::format("NOT MET (median {:.2f}×, worst {:.2f}×)", m, worst);
    fmt::print("{}: {} (min/median/max) | {}: {} | ratio {} | goal {} | {}\n", name, spread(s.ours, unit), reference,
               spread(s.reference, unit), spread(ratios, "×", 2), goal_text, verdict);
    return goal <= 0 || (m <= goal && worst <= goal);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs <= 0) {
        std::fprintf(stderr, "Aufruf: store_page [Durchläufe]\n");
        return 2;
    }
    bench::OwnDisplay display;
    if (!std::getenv("DISPLAY") && !display.start()) {
        std::fprintf(stderr, "Kein DISPLAY und Xvfb ließ sich nicht starten\n");
        return 1;
    }
    Samples saves, loads, carry, open_time, open_pss;
    std::vector<double> carry_ratios;
    std::vector<double> one_time, one_pss;
    Parts parts;
    // A run that fails leaves its rows without that run's pairs and the
    // others go on: every row is printed, one without data says so.
    for (int r = 0; r < runs; ++r) {
        if (!save_and_load(saves, loads, carry, carry_ratios, parts)) {
            std::fprintf(stderr, "Lauf %d: Speichern und Laden ohne Daten\n", r + 1);
            for (Samples* s : {&saves, &loads}) {
                std::size_t paired = std::min(s->ours.size(), s->reference.size());
                s->ours.resize(paired);
                s->reference.resize(paired);
            }
        }
        std::size_t before = open_time.ours.size();
        if (!open_session(kLongSession, open_time.ours, open_pss.ours, &parts.rows_at_open) ||
            !open_session(kOnePage, open_time.reference, open_pss.reference)) {
            std::fprintf(stderr, "Lauf %d: Öffnen ohne Daten\n", r + 1);
            for (auto* v : {&open_time.ours, &open_time.reference, &open_pss.ours, &open_pss.reference})
                v->resize(std::min(v->size(), before));
        }
        (void)open_session(1, one_time, one_pss);
    }
    auto complete = [&](const char* name, const Samples& s, std::size_t per_run) {
        if (std::min(s.ours.size(), s.reference.size()) >= per_run * runs) return true;
        fmt::print("  {}: {} of {} runs without data: NOT MET\n", name,
                   runs - std::min(s.ours.size(), s.reference.size()) / per_run, runs);
        return false;
    };
    bool met = true;
    // For the record: the page's path has no goal against the sqlite3 program.
    row("10,000 save_message from the page", saves, paired(saves), "ms", "sqlite3 CLI", 0, "none");
    if (!parts.echo_ms.empty())
        fmt::print("  of which: 10,000 round trips of a command that stores nothing {}; the same saves in the process, "
                   "without the page {}\n",
                   spread(parts.echo_ms, "ms"), spread(parts.native_save_ms, "ms"));
    else
        fmt::print("  of which: the same saves in the process, without the page {}\n",
                   spread(parts.native_save_ms, "ms"));
    row("load_messages of 10,000 from the page", loads, paired(loads), "ms", "sqlite3 CLI -json", 0, "none");
    fmt::print("  of which: read, built and written out as JSON text in the process {}\n",
               spread(parts.native_load_ms, "ms", 1));
    met = row("carrying 10,000 stored messages into the page", carry, carry_ratios, "ms",
              "plain engine, the same messages as JSON text", 1.2, "≤ 1.2× of the plain engine (per run: median of "
              "its pairs)") && met;
    if (carry_ratios.size() < static_cast<std::size_t>(runs)) {
        fmt::print("  carrying 10,000 stored messages into the page: {} of {} runs without data: NOT MET\n",
                   runs - carry_ratios.size(), runs);
        met = false;
    }
    met = row("open a 2,000-message session, start to newest message on screen", open_time, paired(open_time), "ms",
              "a session of one page (50 messages)", 1.2, "newest at once: ≤ 1.2× of one page") && met;
    met = complete("open a 2,000-message session", open_time, 1) && met;
    fmt::print("  messages in the chat when measured: {}\n", spread(parts.rows_at_open, ""));
    met = row("open a 2,000-message session, PSS", open_pss, paired(open_pss), "MB", "a session of one page (50 messages)", 1.1,
              "bounded: ≤ 1.1× of one page") && met;
    fmt::print("  a one-message session for comparison: {}, {}\n", spread(one_time, "ms"), spread(one_pss, "MB"));
    return met ? 0 : 3;
}
