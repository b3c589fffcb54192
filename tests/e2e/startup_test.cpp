// The real program under a display: start-up lines, the store, the lock file
// and the exit path, a second instance, and page calls through the dispatcher. Every test here takes one file
// lock, so that they never run their programs side by side; programs started
// by other tests can still share /tmp/pallwick.lock, and the checks that
// depend on being alone there are made only when no other instance runs.
#include "db/sqlite.hpp"
#include "e2e/webdriver.hpp"
#include "lib/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Last: the X headers define macros (None, True, Status) that clash with
// names in the headers above.
#include "e2e/x11_windows.hpp"

extern char** environ;

using namespace pallwick;
using pallwick::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kLock = "/tmp/pallwick.lock";
constexpr auto kPatience = 90s;  // a cold WebKit start under CI load

// Serialises the tests of this file across processes.
class FileLock {
public:
    FileLock() : fd_(::open("/tmp/pallwick-e2e-startup.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// One run of the program with its output collected.
class Program {
public:
    explicit Program(const TempDir& dir) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto name = kv.substr(0, kv.find('='));
            if (name == "HOME" || name.starts_with("XDG_") || name == "CLAUDE_MYSQL_HOST" ||
                name == "WEBKIT_INSPECTOR_SERVER")
                continue;
            env.push_back(kv);
        }
        fs::create_directories(dir / "home");
        env.push_back("HOME=" + (dir / "home").string());
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::string bin = PALLWICK_BINARY;
        char* argv[] = {bin.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
    }

    ~Program() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (auto& t : readers_) t.join();
    }

    pid_t pid() const { return pid_; }

    // Waits until standard output holds the text.
    bool wait_out(const std::string& text) { return wait_for(out_, text); }
    bool wait_err(const std::string& text) { return wait_for(err_, text); }

    std::string out() {
        std::lock_guard l(m_);
        return out_;
    }
    std::string err() {
        std::lock_guard l(m_);
        return err_;
    }

    // Waits for the end of the process and of its output.
    std::optional<int> wait_exit() {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                for (auto& t : readers_) t.join();
                readers_.clear();
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    void collect(int fd, std::string& sink) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard l(m_);
            sink.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
    }
    bool wait_for(std::string& sink, const std::string& text) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kPatience, [&] { return sink.find(text) != std::string::npos; });
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// Other runs of the program, which share the lock file with ours: from this
// build, from other checkouts on the machine, or copies the end-to-end
// fixtures start, so any executable of the program's name.
std::set<pid_t> foreign_instances(const std::set<pid_t>& ours) {
    std::set<pid_t> found;
    std::error_code ec;
    const fs::path name = fs::path(PALLWICK_BINARY).filename();
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0 || ours.count(pid)) continue;
        std::error_code ec2;
        if (fs::read_symlink(e.path() / "exe", ec2).filename() == name) found.insert(pid);
    }
    return found;
}

// Asks the process's top-level window of that title to close, as a window
// manager's close button does.
bool close_main_window(pid_t pid, const std::string& title = "Pallwick") { return e2e::ask_to_close(pid, title); }

// The window appears a little after setup; try until it is there.
bool close_when_shown(pid_t pid, const std::string& title = "Pallwick") {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
        if (close_main_window(pid, title)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StartupE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    }
    FileLock serial_;
};

}  // namespace

TEST_F(StartupE2E, StartsWithItsLinesStoreAndLockAndCleansUpAtExit) {
    TempDir dir;
    Program p(dir);
    const std::string pid = std::to_string(p.pid());
    const auto lock_line = "🔒 Lock-Datei erstellt: /tmp/pallwick.lock (PID " + pid + ")";
    ASSERT_TRUE(p.wait_out(lock_line)) << p.out() << p.err();
    ASSERT_TRUE(p.wait_out("🎤 WebKit Permission-Handler registriert")) << p.out();
    ASSERT_TRUE(p.wait_out("🧠 Initialisiere Gedächtnis-System...")) << p.out();
    ASSERT_TRUE(p.wait_out("Bridge")) << p.out();
    // A script that was found is named before the warm start reports.
    if (p.out().find("🔌 Starte Claude Bridge: ") != std::string::npos) {
        ASSERT_TRUE(p.wait_out("🔌 Bridge beim Start initialisiert (warm)\n")) << p.out();
    }

    const auto db = dir / "data/de.pallwick.app/pallwick.db";
    const std::string out = p.out();
    const std::vector<std::string> ordered = {
        "🗄️ MySQL Pool erstellt (127.0.0.1:3306)\n",
        "🤖 Pallwick gestartet\n",
        "📦 Datenbank: " + db.string() + "\n",
        "🛡️ 0 permanente Permissions geladen\n",
        "🔲 Tray-Icon eingerichtet\n",
        lock_line + "\n",
    };
    std::size_t at = 0;
    for (const auto& line : ordered) {
        auto pos = out.find(line, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << out;
        at = pos + line.size();
    }
    auto after_lock = [&](const std::string& text) { return out.find(text, at) != std::string::npos; };
    EXPECT_TRUE(after_lock("🎤 WebKit Permission-Handler registriert\n"));
    EXPECT_TRUE(after_lock("🔌 Bridge beim Start initialisiert (warm)\n") ||
                after_lock("⚠️ Bridge-Start beim App-Start fehlgeschlagen: "));
    EXPECT_LT(out.find("🛡️"), out.find("🧠"));

    {
        auto conn = db::Connection::open(db);
        ASSERT_TRUE(conn.ok());
        auto st = conn->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ("
                                "'permissions', 'audit_log', 'memory', 'patterns', 'sessions', 'settings', "
                                "'messages', 'monitor_events', 'error_tracker')");
        ASSERT_TRUE(st.ok() && *st->step());
        EXPECT_EQ(*st->int64(0), 9);
    }

    bool alone = foreign_instances({p.pid()}).empty();
    if (alone) {
        EXPECT_EQ(slurp(kLock), pid);
    }

    ASSERT_TRUE(close_when_shown(p.pid()));
    auto code = p.wait_exit();
    ASSERT_TRUE(code.has_value()) << p.out();
    EXPECT_EQ(*code, 0);
    const std::string end = p.out();
    EXPECT_TRUE(end.ends_with("🔒 Lock-Datei aufgeräumt, App beendet.\n")) << end;
    alone = alone && foreign_instances({p.pid()}).empty();
    if (alone) {
        EXPECT_NE(end.find("🔓 Lock-Datei entfernt: /tmp/pallwick.lock\n"), std::string::npos) << end;
        EXPECT_FALSE(fs::exists(kLock));
    }
    EXPECT_EQ(p.err().find("Lock-Datei konnte"), std::string::npos) << p.err();
}

TEST_F(StartupE2E, SecondInstanceIsWarnedAboutAndBothRun) {
    TempDir dir_a, dir_b;
    Program a(dir_a);
    ASSERT_TRUE(a.wait_out("🔒 Lock-Datei erstellt: /tmp/pallwick.lock (PID " + std::to_string(a.pid()) + ")"))
        << a.out() << a.err();
    bool alone = foreign_instances({a.pid()}).empty();
    Program b(dir_b);
    ASSERT_TRUE(b.wait_err("⚠️ Lock-Datei existiert und Prozess ")) << b.out() << b.err();
    ASSERT_TRUE(b.wait_out("🔒 Lock-Datei erstellt: /tmp/pallwick.lock (PID " + std::to_string(b.pid()) + ")"))
        << b.out();
    // B names the process the file named when it looked: A, unless an
    // instance of another test wrote the file in between (it may have ended
    // by now, so whether others ran cannot be asked afterwards).
    const std::string warned = b.err();
    const std::string before = "⚠️ Lock-Datei existiert und Prozess ";
    const std::string after = " lebt noch — möglicherweise zweite Instanz!\n";
    auto at = warned.find(before);
    ASSERT_NE(at, std::string::npos) << warned;
    auto named_end = warned.find(after, at);
    ASSERT_NE(named_end, std::string::npos) << warned;
    const std::string named = warned.substr(at + before.size(), named_end - at - before.size());
    EXPECT_GT(std::atoi(named.c_str()), 0) << warned;
    EXPECT_NE(named, std::to_string(b.pid())) << warned;

    // A ends first and takes the file with it; B then finds none.
    ASSERT_TRUE(close_when_shown(a.pid()));
    ASSERT_EQ(a.wait_exit(), 0);
    ASSERT_TRUE(close_when_shown(b.pid()));
    ASSERT_EQ(b.wait_exit(), 0);
    // The bridge's reader threads run on to the end of the process, so a
    // late line of the bridge may still follow.
    std::string own;
    std::istringstream lines(b.out());
    for (std::string l; std::getline(lines, l);)
        if (!l.starts_with("🔌 Bridge stderr: ")) own += l + "\n";
    EXPECT_TRUE(own.ends_with("🔒 Lock-Datei aufgeräumt, App beendet.\n")) << b.out();
    if (alone && foreign_instances({a.pid(), b.pid()}).empty()) {
        EXPECT_NE(a.out().find("🔓 Lock-Datei entfernt: /tmp/pallwick.lock\n"), std::string::npos) << a.out();
        EXPECT_EQ(b.out().find("🔓"), std::string::npos) << b.out();
    }
}

TEST_F(StartupE2E, PageCallsReachTheDispatcher) {
    auto home = e2e::TempHome::create();
    ASSERT_TRUE(home.ok()) << home.error();
    auto wd = e2e::WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
    ASSERT_TRUE(wd.ok()) << wd.error();
    // Each call settles as {ok: value} or {rejected: text}; a reply value with
    // an "error" key would read as the driver's own error.
    auto call = [&](const std::string& cmd, const Json& args) {
        auto r = (*wd)->execute_async(R"JS(
const [cmd, args, done] = arguments;
window.__PALLWICK__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ rejected: e }));
)JS",
                                      Json::array({cmd, args}));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    };
    EXPECT_EQ(call("get_current_version", {{"ignored", 1}}), Json({{"ok", PALLWICK_BUILD_TAG}}));
    Json slash = call("get_slash_commands", Json::object());
    ASSERT_TRUE(slash["ok"].is_array()) << slash.dump();
    EXPECT_EQ(slash["ok"].size(), 7u);
    EXPECT_EQ(slash["ok"][0]["name"], "clear");
    EXPECT_EQ(call("get_setting", {{"key", "nie_gesetzt"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(call("get_setting", Json::object()),
              Json({{"rejected", "invalid args `key` for command `get_setting`: command get_setting missing required "
                              "key key"}}));
    EXPECT_EQ(call("Get_setting", {{"key", "a"}}), Json({{"rejected", "Command Get_setting not found"}}));
}

namespace {

// A store with a few hundred pages, all in the main file.
void write_store(const fs::path& file) {
    auto conn = db::Connection::open(file);
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO settings SELECT 'k' || i, hex(randomblob(100)) FROM n;")
                    .ok());
}

// The folder read-only for the program: a read-only bind mount where we
// may make one (root, in the test run's own mount namespace, for whom file
// modes are no barrier), else its mode.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
        if (geteuid() == 0) {
            mounted_ = ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                ready_ = false;
            else
                ready_ = mounted_;
        } else {
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            ready_ = true;
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        else if (geteuid() != 0)
            fs::permissions(folder_, fs::perms::owner_all);
    }
    bool ready() const { return ready_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    bool ready_ = false;
};

bool alive(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

const std::string kFailureTitle = "Pallwick konnte nicht starten";

}  // namespace

// A store that cannot be opened: the failure stays in its dialog until the
// user closes it, while the page loads behind it, then the program ends
// with a failure status, without an abort, the file as it was.
TEST_F(StartupE2E, ADamagedStoreShowsTheFailureUntilClosedAndIsLeftAlone) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& db)> damage;
    };
    const std::vector<Case> cases = {
        {"corrupt", [](const fs::path& db) { std::ofstream(db, std::ios::binary) << std::string(4096, 'x'); }},
        {"truncated",
         [](const fs::path& db) {
             write_store(db);
             fs::resize_file(db, fs::file_size(db) / 2);
         }},
        {"read-only folder", [](const fs::path& db) { write_store(db); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "data/de.pallwick.app";
        fs::create_directories(folder);
        const fs::path db = folder / "pallwick.db";
        c.damage(db);
        std::optional<ReadOnlyFolder> read_only;
        if (c.name == "read-only folder") {
            read_only.emplace(folder);
            if (!read_only->ready()) {
                ADD_FAILURE() << "cannot make the folder read-only";
                continue;
            }
        }
        const std::string before = slurp(db);

        Program p(dir);
        ASSERT_TRUE(p.wait_err("Datenbank konnte nicht geöffnet werden: ")) << p.err();
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (e2e::top_windows(p.pid(), kFailureTitle).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(e2e::top_windows(p.pid(), kFailureTitle).empty()) << p.err();
        // The page loads and calls behind the dialog meanwhile; once they
        // ended the program after a second or two.
        std::this_thread::sleep_for(4s);
        EXPECT_TRUE(alive(p.pid())) << p.err();
        EXPECT_FALSE(e2e::top_windows(p.pid(), kFailureTitle).empty());

        ASSERT_TRUE(close_main_window(p.pid(), kFailureTitle));
        EXPECT_EQ(p.wait_exit(), std::optional<int>(1)) << p.err();
        EXPECT_EQ(p.err().find("was looked up"), std::string::npos) << p.err();
        EXPECT_EQ(p.out().find("🔒 Lock-Datei erstellt"), std::string::npos);
        read_only.reset();
        EXPECT_TRUE(slurp(db) == before) << "the store was changed";
    }
}

// The page's calls during the failure dialog are not served: they wait,
// and the program neither answers them from a store that is not there nor
// ends over them.
TEST_F(StartupE2E, PageCallsWaitWhileTheStartFailureIsShown) {
    auto home = e2e::TempHome::create();
    ASSERT_TRUE(home.ok()) << home.error();
    fs::create_directories(home->data_dir() / "de.pallwick.app");
    std::ofstream(home->data_dir() / "de.pallwick.app/pallwick.db", std::ios::binary) << std::string(4096, 'x');
    auto wd = e2e::WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
    ASSERT_TRUE(wd.ok()) << wd.error();
    const pid_t pid = (*wd)->program_pid();
    ASSERT_GT(pid, 0);
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"list_sessions", Json::object()}, {"get_setting", {{"key", "theme"}}}, {"get_current_version", Json::object()}}) {
        auto r = (*wd)->execute_async(R"JS(
const [cmd, args, done] = arguments;
const late = new Promise((resolve) => setTimeout(() => resolve({ waiting: true }), 3000));
Promise.race([window.__PALLWICK__.invoke(cmd, args).then((v) => ({ ok: v }), (e) => ({ rejected: String(e) })), late])
  .then(done);
)JS",
                                      Json::array({cmd, args}));
        ASSERT_TRUE(r.ok()) << cmd << ": " << r.error();
        EXPECT_EQ(*r, Json({{"waiting", true}})) << cmd;
    }
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(e2e::top_windows(pid, kFailureTitle).empty());
    EXPECT_TRUE(close_main_window(pid, kFailureTitle));
}
