// How the monitor and activity tabs open with full lists: 1,000 monitor
// events and a long run of tool calls are fed in as the bridge would, then
// each tab is selected while a frame probe in the page records the longest
// gap between two frames.
//
//   build/bench/panels_bench [events]
//
// Without DISPLAY it starts its own Xvfb. Goal: no gap over 50 ms.
#include "e2e/webdriver.hpp"
#include "own_display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace pallwick;
using namespace pallwick::e2e;
using pallwick::bench::OwnDisplay;

namespace {

// Selects a tab and waits for its first screenful of rows; answers the time
// to them and the longest frame gap from the click until two frames after.
constexpr const char* kOpenTab = R"JS(
const [tab, rowSelector, rows, done] = arguments;
let longest = 0, last = performance.now(), running = true;
const frame = (t) => { longest = Math.max(longest, t - last); last = t; if (running) requestAnimationFrame(frame); };
requestAnimationFrame((t) => { last = t; requestAnimationFrame(frame); });
setTimeout(() => {
  const t0 = performance.now();
  document.querySelector(`.pane.middle .tab[data-tab='${tab}']`).click();
  const poll = () => {
    const n = document.querySelectorAll(rowSelector).length;
    if (performance.now() - t0 > 30000) { running = false; done({ failed: `${n} von ${rows} Zeilen nach 30 s` }); return; }
    if (n >= rows) {
      const shown = performance.now() - t0;
      requestAnimationFrame(() => requestAnimationFrame(() => { running = false; done({ shown, longest }); }));
    } else setTimeout(poll, 1);
  };
  poll();
}, 100);
)JS";

constexpr const char* kFeed = R"JS(
const [events, calls, done] = arguments;
const P = window.__PALLWICK__;
(async () => {
  await P.invoke('test_emit', { event: 'agent-started', payload: { id: 'bench-main', type: 'main', task: 'Bench' } });
  for (let i = 0; i < calls; i++) {
    await P.invoke('test_emit', { event: 'tool-start', payload: { id: `t${i}`, tool: 'Bash', input: { command: `echo ${i}` } } });
    await P.invoke('test_emit', { event: 'tool-end', payload: { id: `t${i}`, tool: 'Bash', output: 'ok', success: true } });
  }
  for (let i = 0; i < events; i++)
    await P.invoke('test_emit', { event: 'monitor', payload: {
      type: i % 10 ? 'api' : 'error', summary: `Ereignis ${i} mit etwas Text`, durationMs: 100 + (i % 50),
      details: { index: i, model: 'opus', tokens: { input: i, output: 2 * i } } } });
  done(true);
})().catch((e) => done({ failed: String(e) }));
)JS";

bool report(WebDriver& wd, const char* label, const char* tab, const char* rows_css, int rows) {
    const int screenful = std::min(rows, 20);
    // Away first, so the tab is built anew.
    (void)wd.execute("document.querySelector(\".pane.middle .tab[data-tab='knowledge']\").click();");
    auto r = wd.execute_async(kOpenTab, Json::array({tab, rows_css, screenful}));
    if (!r.ok() || !r->is_object() || !r->contains("shown")) {
        std::fprintf(stderr, "%s: %s\n", label, r.ok() ? r->dump().c_str() : r.error().c_str());
        return false;
    }
    double longest = (*r)["longest"].get<double>();
    std::printf("%-20s %4d Einträge, erste Zeilen nach %7.1f ms, längste Pause zwischen Bildern %6.1f ms  %s\n", label, rows,
                (*r)["shown"].get<double>(), longest, longest <= 50.0 ? "(Ziel ≤ 50 ms erreicht)" : "(Ziel ≤ 50 ms verfehlt)");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int events = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (events <= 0 || events > 1000) {
        std::fprintf(stderr, "Aufruf: panels_bench [Monitor-Events, 1 bis 1000]\n");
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
    auto started = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
    if (!started.ok()) {
        std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
        return 1;
    }
    auto& wd = **started;
    (void)wd.set_timeouts(600000, std::nullopt);
    // The page follows events once its version badge shows.
    for (int i = 0; i < 600; ++i) {
        auto r = wd.execute("return !!document.querySelector('.titlebar .badge.version');");
        if (r.ok() && *r == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int calls = 200;
    auto fed = wd.execute_async(kFeed, Json::array({events, calls}));
    if (!fed.ok() || *fed != true) {
        std::fprintf(stderr, "Einspeisen fehlgeschlagen: %s\n", fed.ok() ? fed->dump().c_str() : fed.error().c_str());
        return 1;
    }
    bool ok = report(wd, "Monitor öffnen", "monitor", ".monitor .row", events);
    ok = report(wd, "Aktivität öffnen", "activity", ".activity .row", 50) && ok;
    return ok ? 0 : 1;
}
