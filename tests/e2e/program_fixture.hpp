#pragma once
// The real program under test, started through WebKitWebDriver from a
// temporary folder beside the node test bridge and its scenario, with a
// temporary home; plus what the page-level tests ask of it.
#include "db/sqlite.hpp"
#include "e2e/webdriver.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace pallwick::e2e {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The driver's screenshots come as Base64.
inline std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0;
    unsigned buffer = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

class ProgramE2E : public ::testing::Test {
protected:
    static constexpr auto kPatience = std::chrono::seconds(90);  // a cold WebKit start under CI load

    // `scenario`: what the test bridge answers, or nullptr for the real
    // bridge script of the source tree; `shown_script`: a page script
    // returning what the test looks at.
    ProgramE2E(const char* scenario, const char* shown_script) : scenario_(scenario), shown_script_(shown_script) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        // The program finds the test bridge in "scripts" beside its own
        // folder and runs it in the folder above, where the scenario lies;
        // without one it comes to the real script of the source tree.
        fs::create_directories(dir_ / "bin");
        fs::copy_file(PALLWICK_BINARY, dir_ / "bin/pallwick");
        if (scenario_) {
            fs::create_directories(dir_ / "scripts");
            fs::copy_file(FAKE_BRIDGE_JS, dir_ / "scripts/claude-bridge.js");
            std::ofstream(dir_ / "scenario.json") << scenario_;
        }

        auto h = TempHome::create();
        ASSERT_TRUE(h.ok()) << h.error();
        home_.emplace(std::move(h).value());
        start_program();
    }

    // Starts the program on the test's home and environment.
    void start_program() {
        auto env = home_->env();
        env.insert(env_.begin(), env_.end());
        auto wd = WebDriver::start({.binary = dir_ / "bin/pallwick", .env = env});
        ASSERT_TRUE(wd.ok()) << wd.error();
        wd_ = std::move(wd).value();
        ASSERT_TRUE(page_code_runs()) << "the page's code did not start";
    }

    // A window's document is drawn before the page's code runs, and a click,
    // a key or the program's news before that is lost. The version shows in
    // the title bar once the code runs and listens.
    bool page_code_runs() {
        return eventually([&] {
            auto r = wd_->execute("return !!document.querySelector('.titlebar .badge.version')");
            return r.ok() && *r == true;
        });
    }

    // Ends the program and starts it again on the same home, so that it
    // finds its database, its settings and the agent's transcripts.
    void restart() {
        wd_.reset();
        start_program();
    }

    std::string current_handle() {
        auto r = wd_->command("GET", "/window");
        return r.ok() && r->is_string() ? r->get<std::string>() : "";
    }

    // Drives the window whose page has this label.
    bool switch_to(const std::string& label) {
        return eventually([&] {
            auto handles = wd_->command("GET", "/window/handles");
            if (!handles.ok() || !handles->is_array()) return false;
            for (const auto& h : *handles) {
                if (!wd_->command("POST", "/window", {{"handle", h}}).ok()) continue;
                auto l = wd_->execute("return window.__PALLWICK__ ? window.__PALLWICK__.label : null");
                if (l.ok() && *l == label) return true;
            }
            return false;
        }) && page_code_runs();
    }

    void TearDown() override {
        wd_.reset();
        home_.reset();
    }

    std::filesystem::path db_path() const { return home_->data_dir() / "de.pallwick.app/pallwick.db"; }

    Json invoke(const std::string& cmd, const Json& args = Json::object()) {
        static constexpr const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
window.__PALLWICK__.invoke(cmd, args).then(
  (value) => done({ ok: value === undefined ? null : value }),
  (error) => done({ error: String(error) }));
)JS";
        auto r = wd_->execute_async(kInvoke, Json::array({cmd, args}));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        EXPECT_FALSE(r.ok() && r->contains("error")) << cmd << ": " << r->dump();
        return r.ok() ? r->value("ok", Json()) : Json();
    }

    Json shown() {
        auto r = wd_->execute(shown_script_);
        return r.ok() ? *r : Json();
    }

    // Waits (generously) until the condition holds; what is asserted
    // afterwards never depends on how long it took.
    bool eventually(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    bool shows(const std::function<bool(const Json&)>& check) {
        return eventually([&] {
            Json s = shown();
            return s.is_object() && check(s);
        });
    }

    // Rows of a query, each as a JSON array of its text columns (NULL as null).
    Json rows(const std::string& sql, int columns) {
        Json out = Json::array();
        auto conn = db::Connection::open(db_path());
        if (!conn.ok()) return out;
        auto st = conn->prepare(sql);
        if (!st.ok()) return out;
        while (true) {
            auto more = st->step();
            if (!more.ok() || !*more) break;
            Json row = Json::array();
            for (int c = 0; c < columns; ++c) {
                auto v = st->optional_text(c);
                row.push_back(v.ok() && *v ? Json(**v) : Json());
            }
            out.push_back(row);
        }
        return out;
    }

    // The request lines the test bridge received, as JSON, in order.
    std::vector<Json> requests() {
        std::istringstream log(slurp(dir_ / "requests.log"));
        std::vector<Json> out;
        for (std::string line; std::getline(log, line);) {
            Json r = Json::parse(line, nullptr, false);
            if (r.is_object()) out.push_back(std::move(r));
        }
        return out;
    }

    // How many request lines of this command the test bridge received.
    std::size_t requests_of(const std::string& command) {
        std::size_t n = 0;
        for (const Json& r : requests()) n += r.value("command", "") == command;
        return n;
    }

    // The first element the selector finds, waiting for it to be drawn:
    // panels and dialogs appear a moment after the click that opens them.
    Result<std::string> element(const std::string& css) {
        Result<Json> el = err("");
        eventually([&] {
            el = wd_->command("POST", "/element", {{"using", "css selector"}, {"value", css}});
            return el.ok();
        });
        if (!el.ok()) return err(css + ": " + el.error());
        return el->begin().value().get<std::string>();
    }

    // A click as the user makes it, on the first element the selector finds.
    void click(const std::string& css) {
        auto id = element(css);
        ASSERT_TRUE(id.ok()) << id.error();
        auto r = wd_->command("POST", "/element/" + *id + "/click", Json::object());
        ASSERT_TRUE(r.ok()) << css << ": " << r.error();
    }

    void type(const std::string& css, const std::string& text) {
        auto id = element(css);
        ASSERT_TRUE(id.ok()) << id.error();
        auto r = wd_->command("POST", "/element/" + *id + "/value", {{"text", text}});
        ASSERT_TRUE(r.ok()) << css << ": " << r.error();
    }

    // The window as a PNG file, for a person to look at. The driver takes
    // the picture with the next frame the page draws, and a page at rest
    // draws none until a timer of its own changes something, up to a minute
    // later; a dot of one pixel, next to invisible, that changes with every
    // frame keeps frames coming while the picture is taken.
    void screenshot(const std::filesystem::path& file) {
        static constexpr const char* kKeepDrawing = R"JS(
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01;background:#000';
document.body.appendChild(dot);
window.__pwKeepDrawing = true;
const tick = () => {
  if (!window.__pwKeepDrawing) { dot.remove(); return; }
  dot.style.opacity = dot.style.opacity === '0.01' ? '0.02' : '0.01';
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
return true;
)JS";
        (void)wd_->execute(kKeepDrawing);
        auto shot = wd_->command("GET", "/screenshot");
        (void)wd_->execute("window.__pwKeepDrawing = false; return true;");
        ASSERT_TRUE(shot.ok()) << shot.error();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << base64_decode(shot->get<std::string>());
    }

    pallwick::testing::TempDir dir_;
    std::optional<TempHome> home_;
    std::unique_ptr<WebDriver> wd_;
    std::map<std::string, std::string> env_;  // added to the program's environment

private:
    const char* scenario_;
    const char* shown_script_;
};

}  // namespace pallwick::e2e
