// Measures the real program under a display: the page -> native -> page
// round trip of a trivial command, and the time from process start to the
// page's first paint.
//
//   build/bench/shell_roundtrip [calls] [batch]
//
// Without DISPLAY it starts its own Xvfb. The page's clock is coarsened to
// 1 ms, so calls are timed in batches and the per-call figures are batch
// times divided by the batch size. The web view reports no paint timing
// here, so the first paint is watched on the screen: the moment the middle
// of the (centred) main window first shows the page's background colour.
#include "e2e/webdriver.hpp"
#include "own_display.hpp"
#include "proc_stats.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

using namespace pallwick;
using namespace pallwick::e2e;
using pallwick::bench::OwnDisplay;
using pallwick::bench::now_epoch_ms;
using pallwick::bench::process_start_epoch_ms;

namespace {

// Every change of the colour in the middle of the screen, with its time.
class ScreenWatch {
public:
    ScreenWatch() {
        thread_ = std::thread([this] { watch(); });
    }
    ~ScreenWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // When the middle first showed `rgb` (0xRRGGBB).
    std::optional<double> first_time_of(unsigned long rgb) const {
        for (const auto& [t, c] : changes_)
            if (c == rgb) return t;
        return std::nullopt;
    }
    // The colour the middle shows now, after the page has settled.
    std::optional<unsigned long> last_colour() const {
        if (changes_.empty()) return std::nullopt;
        return changes_.back().second;
    }

private:
    void watch() {
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        int x = DisplayWidth(dpy, DefaultScreen(dpy)) / 2;
        int y = DisplayHeight(dpy, DefaultScreen(dpy)) / 2;
        std::optional<unsigned long> last;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            XImage* img = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap);
            if (img) {
                unsigned long c = XGetPixel(img, 0, 0) & 0xffffff;
                XDestroyImage(img);
                if (c != last) {
                    changes_.emplace_back(now_epoch_ms(), c);
                    last = c;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        XCloseDisplay(dpy);
    }
    std::atomic<bool> stop_{false};
    std::vector<std::pair<double, unsigned long>> changes_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    int batch = argc > 2 ? std::atoi(argv[2]) : 100;
    if (calls <= 0 || batch <= 0 || calls % batch != 0) {
        std::fprintf(stderr, "Aufruf: shell_roundtrip [Aufrufe] [Stapelgröße], Aufrufe ein Vielfaches der Stapelgröße\n");
        return 2;
    }

    OwnDisplay display;
    if (!std::getenv("DISPLAY") && !display.start()) {
        std::fprintf(stderr, "Kein DISPLAY und Xvfb ließ sich nicht starten\n");
        return 1;
    }
    auto home = TempHome::create();
    if (!home.ok()) {
        std::fprintf(stderr, "%s\n", home.error().c_str());
        return 1;
    }
    ScreenWatch screen;
    auto started = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
    if (!started.ok()) {
        std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
        return 1;
    }
    auto& wd = **started;
    (void)wd.set_timeouts(600000, std::nullopt);

    // Start to first paint.
    pid_t pid = wd.program_pid();
    auto start_ms = pid > 0 ? process_start_epoch_ms(pid) : std::nullopt;
    // The colour the page paints its middle with (a transparent page shows
    // the web view's white).
    auto colour = wd.execute(R"JS(
const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2) || document.body;
for (let e = el; e; e = e.parentElement) {
  const m = getComputedStyle(e).backgroundColor.match(/rgba?\((\d+), (\d+), (\d+)(, ([\d.]+))?\)/);
  if (m && (m[5] === undefined || Number(m[5]) > 0)) return (Number(m[1]) << 16) | (Number(m[2]) << 8) | Number(m[3]);
}
return 0xffffff;
)JS");
    screen.stop();
    std::optional<double> paint_ms;
    if (colour.ok() && colour->is_number_integer()) paint_ms = screen.first_time_of(colour->get<unsigned long>());
    // Text or a picture may sit in the middle: then the first showing of
    // what is there now marks the page's paint.
    if (!paint_ms && screen.last_colour()) paint_ms = screen.first_time_of(*screen.last_colour());

    // Round trips, after a warm-up.
    auto timed = wd.execute_async(R"JS(
const [calls, batch, done] = arguments;
const P = window.__PALLWICK__;
(async () => {
  for (let i = 0; i < 200; i++) await P.invoke('test_echo', { value: i });
  const batches = [];
  for (let b = 0; b < calls / batch; b++) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) await P.invoke('test_echo', { value: i });
    batches.push(performance.now() - t0);
  }
  done(batches);
})().catch((e) => done({ failed: String(e) }));
)JS",
                                  Json::array({calls, batch}));
    if (!timed.ok() || !timed->is_array()) {
        std::fprintf(stderr, "Messung fehlgeschlagen: %s\n", timed.ok() ? timed->dump().c_str() : timed.error().c_str());
        return 1;
    }
    std::vector<double> batches;
    for (const auto& b : *timed) batches.push_back(b.get<double>());
    double total = std::accumulate(batches.begin(), batches.end(), 0.0);
    double slowest = *std::max_element(batches.begin(), batches.end());

    std::printf("Rundreise Seite → nativ → Seite (test_echo): %d Aufrufe in Stapeln zu %d\n", calls, batch);
    std::printf("  Mittel:             %.4f ms je Aufruf\n", total / calls);
    std::printf("  langsamster Stapel: %.4f ms je Aufruf (%.1f ms für %d)\n", slowest / batch, slowest, batch);
    if (paint_ms && start_ms)
        std::printf("Prozessstart bis zum ersten Zeichnen: %.0f ms\n", *paint_ms - *start_ms);
    else
        std::printf("Prozessstart bis zum ersten Zeichnen: nicht messbar (%s)\n",
                    !start_ms ? "Prozess nicht gefunden" : "die Seitenfarbe erschien nicht in der Fenstermitte");
    return 0;
}
