// How close the program comes to the engine's own limit: the program and a
// raw WebKitGTK program doing the least of the same work (bench/raw_engine)
// are run alternately on one display, and every figure is printed as a
// ratio to the raw engine's (min/median/max over the runs).
//
//   build/bench/engine_limit [runs, default 5] [calls, default 10000]
//
// Rows:
// - page -> native -> page round trip: mean and slowest call of `calls`
//   calls, each timed in the page; the program's test_echo (a command of
//   the task mode, as almost all are) against the raw handler. For the
//   reason of a miss, two parts of the program's path are timed as well:
//   get_current_version (answered on the main thread, no worker) and
//   shell:event.unlisten (answered by the shell itself, no command table).
// - process start -> first paint: the middle of the window first shows the
//   page (for the raw engine its background colour; for the program any
//   colour but the empty screen's and the window's own before its page).
// - process start -> layout drawn: every point of a grid over the window
//   shows the colour it settles on (points still changing a second before
//   the end of the watch, a blinking caret, are left out).
// Both start-up rows are measured against the raw engine's first paint.
#include "e2e/webdriver.hpp"
#include "rows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace pallwick;
using namespace pallwick::e2e;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr unsigned long kBackground = 0x202326;  // the page's --bg-primary
constexpr const char* kBackgroundCss = "#202326";

// --- the screen ---------------------------------------------------------

struct Area {
    int x = 260, y = 90, width = 1400, height = 900;  // a 1400x900 window centred on 1920x1080
};

// The colours of a grid of points over the window, each change with its
// time since `t0`.
class GridWatch {
public:
    static constexpr int kCols = 16, kRows = 8;

    GridWatch(Area area, Clock::time_point t0, int watch_ms) : area_(area), t0_(t0), watch_ms_(watch_ms) {
        thread_ = std::thread([this] { watch(); });
    }
    ~GridWatch() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // When the middle of the window first showed `rgb`.
    std::optional<double> first_paint(unsigned long rgb) const {
        for (const auto& [t, c] : changes_[centre_]) if (c == rgb) return t;
        return std::nullopt;
    }

    // The colours the middle showed after the empty screen and before it
    // first showed `rgb`: the window's own and the web view's before its page
    // is drawn.
    std::set<unsigned long> colours_before(unsigned long rgb) const {
        const auto& centre = changes_[centre_];
        std::set<unsigned long> out;
        for (std::size_t i = 1; i < centre.size() && centre[i].second != rgb; ++i) out.insert(centre[i].second);
        return out;
    }

    // When the middle first showed a colour that is neither the empty
    // screen's nor one of `before`: the first frame of the page, whatever it
    // shows.
    std::optional<double> first_paint_after(const std::set<unsigned long>& before) const {
        const auto& centre = changes_[centre_];
        if (centre.empty()) return std::nullopt;
        for (const auto& [t, c] : centre)
            if (c != centre.front().second && !before.contains(c)) return t;
        return std::nullopt;
    }

    // When every settled point first showed its final colour.
    std::optional<double> settled() const {
        double last = -1;
        int points = 0;
        for (const auto& point : changes_) {
            if (point.empty()) continue;
            if (point.back().first > watch_ms_ - 1000) continue;  // still moving
            last = std::max(last, point.back().first);
            ++points;
        }
        if (points == 0) return std::nullopt;
        return last;
    }

private:
    void watch() {
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        changes_.assign(kCols * kRows + 1, {});
        centre_ = kCols * kRows;
        std::vector<int> ys, xs;
        for (int r = 0; r < kRows; ++r) ys.push_back(area_.y + area_.height * (2 * r + 1) / (2 * kRows));
        for (int c = 0; c < kCols; ++c) xs.push_back(area_.x + area_.width * (2 * c + 1) / (2 * kCols));
        auto note = [&](int i, unsigned long colour, double t) {
            auto& point = changes_[i];
            if (point.empty() || point.back().second != colour) point.emplace_back(t, colour);
        };
        while (ms_since(t0_) < watch_ms_) {
            double t = ms_since(t0_);
            for (int r = 0; r < kRows; ++r) {
                XImage* img = XGetImage(dpy, root, area_.x, ys[r], area_.width, 1, AllPlanes, ZPixmap);
                if (!img) continue;
                for (int c = 0; c < kCols; ++c) note(r * kCols + c, XGetPixel(img, xs[c] - area_.x, 0) & 0xffffff, t);
                XDestroyImage(img);
            }
            XImage* img = XGetImage(dpy, root, area_.x + area_.width / 2, area_.y + area_.height / 2, 1, 1, AllPlanes,
                                    ZPixmap);
            if (img) {
                note(centre_, XGetPixel(img, 0, 0) & 0xffffff, t);
                XDestroyImage(img);
            }
            // Xvfb draws and answers on one thread: a watcher asking without a
            // pause would slow the very drawing it times.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        XCloseDisplay(dpy);
    }

    Area area_;
    Clock::time_point t0_;
    int watch_ms_;
    int centre_ = 0;
    std::vector<std::vector<std::pair<double, unsigned long>>> changes_;
    std::thread thread_;
};

struct StartFigures {
    std::optional<double> first_paint;
    std::optional<double> layout;
    std::set<unsigned long> before_page;  // the colours before the raw engine's page
};

// Starts a program directly (no driver: nothing but the program itself),
// watches the screen, ends it.
// The raw engine is started without `before_page`; the program with the
// colours its window and web view show before a page, learnt from the raw
// engine's starts.
StartFigures start_once(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra_env, Area area,
                        const std::set<unsigned long>* before_page = nullptr) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    env.erase("WEBKIT_INSPECTOR_SERVER");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int watch_ms = 4000;
    auto t0 = Clock::now();
    GridWatch grid(area, t0, watch_ms);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) return {};
    grid.join();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The web processes follow their program; give the display back clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The raw engine's page is its background colour; what the window showed
    // before it is the window's own colour, which the program's first frame
    // is told apart from.
    if (!before_page) return {grid.first_paint(kBackground), grid.settled(), grid.colours_before(kBackground)};
    return {grid.first_paint_after(*before_page), grid.settled(), {}};
}

// --- round trips ---------------------------------------------------------

// Times `calls` calls of `call` one by one in the page, after a warm-up.
constexpr const char* kRoundTrips = R"JS(
const [calls, kind, done] = arguments;
const P = window.__PALLWICK__;
const call = kind === 'raw' ? (i) => window.rawInvoke('echo', { value: i })
  : kind === 'echo' ? (i) => P.invoke('test_echo', { value: i })
  : kind === 'main' ? (i) => P.invoke('get_current_version')
  : (i) => P.invoke('shell:event.unlisten', { event: 'nie', handler: i });
(async () => {
  for (let i = 0; i < 500; i++) await call(i);
  const each = new Float64Array(calls);
  const t0 = performance.now();
  for (let i = 0; i < calls; i++) {
    const s = performance.now();
    await call(i);
    each[i] = performance.now() - s;
  }
  const total = performance.now() - t0;
  let slowest = 0;
  for (const t of each) slowest = Math.max(slowest, t);
  done({ mean: total / calls, slowest });
})().catch((e) => done({ failed: String(e) }));
)JS";

struct Trip {
    double mean_us = 0, slowest_us = 0;
};

std::optional<Trip> trips(WebDriver& wd, int calls, const char* kind) {
    auto r = wd.execute_async(kRoundTrips, Json::array({calls, kind}));
    if (!r.ok() || !r->is_object() || !r->contains("mean")) {
        std::fprintf(stderr, "Rundreisen (%s) fehlgeschlagen: %s\n", kind, r.ok() ? r->dump().c_str() : r.error().c_str());
        return std::nullopt;
    }
    return Trip{(*r)["mean"].get<double>() * 1000.0, (*r)["slowest"].get<double>() * 1000.0};
}

bool wait_for(WebDriver& wd, const char* condition) {
    std::string script = std::string("return !!(") + condition + ");";
    for (int i = 0; i < 600; ++i) {
        auto r = wd.execute(script);
        if (r.ok() && *r == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// --- figures -------------------------------------------------------------

using bench::spread;

std::string fmt(const char* format, double a, double b, double c) {
    char buf[200];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// One row: our figures, the raw engine's, the ratios and the verdict; a
// miss names its likely reason.
int g_runs = 0;
bool row(const char* label, const char* unit, const std::vector<double>& ours, const std::vector<double>& raw,
         double goal, const std::string& because) {
    bool met = bench::ratio_row(label, unit, ours, raw, "Roh-Engine", goal, g_runs);
    if (!met && !ours.empty()) std::printf("  vermutlich, weil %s\n", because.c_str());
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
    g_runs = runs;
    if (runs <= 0 || calls <= 0) {
        std::fprintf(stderr, "Aufruf: engine_limit [Läufe] [Aufrufe]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "Kein DISPLAY: bench/engine_limit.sh startet ein eigenes Xvfb\n");
        return 1;
    }
    auto home = TempHome::create();
    if (!home.ok()) {
        std::fprintf(stderr, "%s\n", home.error().c_str());
        return 1;
    }

    // Round trips, alternating between the two programs.
    std::vector<double> raw_mean, raw_slow, echo_mean, echo_slow, main_mean, shell_mean;
    Area area;
    for (int run = 0; run < runs; ++run) {
        {
            auto wd = WebDriver::start({.binary = RAW_ENGINE_BINARY, .args = {kBackgroundCss}});
            if (!wd.ok()) {
                std::fprintf(stderr, "Roh-Engine: %s\n", wd.error().c_str());
                return 1;
            }
            (void)(*wd)->set_timeouts(600000, std::nullopt);
            if (!wait_for(**wd, "window.rawInvoke")) return 1;
            auto t = trips(**wd, calls, "raw");
            if (!t) return 1;
            raw_mean.push_back(t->mean_us);
            raw_slow.push_back(t->slowest_us);
        }
        {
            auto wd = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
            if (!wd.ok()) {
                std::fprintf(stderr, "Pallwick: %s\n", wd.error().c_str());
                return 1;
            }
            (void)(*wd)->set_timeouts(600000, std::nullopt);
            // The page has started its own first calls once the version shows.
            if (!wait_for(**wd, "document.querySelector('.titlebar .badge.version')")) return 1;
            if (run == 0) {
                if (auto rect = (*wd)->window_rect(); rect.ok())
                    area = Area{rect->x, rect->y, rect->width, rect->height};
            }
            auto echo = trips(**wd, calls, "echo");
            auto main_thread = trips(**wd, calls, "main");
            auto shell = trips(**wd, calls, "shell");
            if (!echo || !main_thread || !shell) return 1;
            echo_mean.push_back(echo->mean_us);
            echo_slow.push_back(echo->slowest_us);
            main_mean.push_back(main_thread->mean_us);
            shell_mean.push_back(shell->mean_us);
        }
    }

    // Start-up, alternating; one start of each first, so that files and the
    // database exist as on every later start.
    std::vector<double> raw_paint, paint, layout;
    // The program's first frame is told apart from what came before it by the
    // colours the raw engine showed before its page, gathered over its starts.
    std::set<unsigned long> before_page = start_once(RAW_ENGINE_BINARY, {kBackgroundCss}, {}, area).before_page;
    (void)start_once(PALLWICK_BINARY, {}, home->env(), area, &before_page);
    for (int run = 0; run < runs; ++run) {
        auto raw = start_once(RAW_ENGINE_BINARY, {kBackgroundCss}, {}, area);
        before_page.insert(raw.before_page.begin(), raw.before_page.end());
        auto ours = start_once(PALLWICK_BINARY, {}, home->env(), area, &before_page);
        if (!raw.first_paint || !ours.first_paint || !ours.layout) {
            std::fprintf(stderr, "Start %d: erstes Zeichnen oder Layout nicht gesehen\n", run + 1);
            continue;
        }
        raw_paint.push_back(*raw.first_paint);
        paint.push_back(*ours.first_paint);
        layout.push_back(std::max(*ours.layout, *ours.first_paint));
    }

    std::printf("Engine-Grenze: %d Läufe abwechselnd, %d Aufrufe je Lauf, ein Xvfb\n\n", runs, calls);
    auto e = spread(echo_mean), m = spread(main_mean), s = spread(shell_mean), r = spread(raw_mean);
    std::printf("Teile des Weges (Median je Aufruf): test_echo %.0f µs, get_current_version (Hauptthread) %.0f µs, "
                "Shell-Befehl %.0f µs, Roh-Engine %.0f µs\n\n",
                e.median, m.median, s.median, r.median);
    std::string trip_because = fmt("der Weg über den Arbeiter-Thread %.0f µs kostet (test_echo − Hauptthread-Befehl), "
                                   "die Befehlstabelle %.0f µs und der Weg der Seite selbst (Shell-Befehl − Roh-Engine) %.0f µs",
                                   e.median - m.median, m.median - s.median, s.median - r.median);
    bool met = row("Rundreise Seite → nativ → Seite, Mittel", "µs", echo_mean, raw_mean, 1.5, trip_because);
    // The page's clock ticks in whole milliseconds: the slowest call is
    // known to 1 ms.
    met = row("Rundreise, langsamster Aufruf (Seitenuhr auf 1 ms genau)", "µs", echo_slow, raw_slow, 1.5,
              "einzelne Aufrufe auf die Speicherbereinigung oder andere Arbeit der Seite warten") && met;
    auto p = spread(paint), l = spread(layout);
    met = row("Prozessstart → erstes Zeichnen", "ms", paint, raw_paint, 1.2,
              "das Programm vor dem ersten Bild mehr tut als die Roh-Engine (Zustände, "
              "Datenbank, Tray und Lock-Datei vor der Hauptschleife, die erst danach die Seite ausliefert)") && met;
    met = row("Prozessstart → Layout gezeichnet", "ms", layout, raw_paint, 1.2,
              "das Layout dem ersten Bild " + std::to_string(static_cast<int>(l.median - p.median)) +
                  " ms (Median) folgt, oder das erste Bild selbst spät kommt: Stil, Layout und Schriften "
                  "(die Emoji-Schrift beim ersten Gebrauch) des geschriebenen Dokuments, davor die Module "
                  "der Seite, wenn sie vor dem ersten Bild ankommen") && met;
    return met ? 0 : 3;
}
