// How the monitor and activity tabs open with full lists: 1,000 monitor
// events and a long run of tool calls are fed in as the bridge would, then
// each tab is selected while probes in the page record the longest gap
// between two frames and the longest stretch the page's thread was busy.
// The first opening of each tab has the pointer reach the tab before the
// click, as a hand does; the second is a bare click.
//
//   build/bench/panels_bench [events] [screenshot.png]
//
// With a file name, the window is saved there at the end, the monitor tab
// selected.
// Without DISPLAY it starts its own Xvfb. Goal: the page's thread never
// busy for more than 50 ms.
#include "e2e/webdriver.hpp"
#include "lib/base64.hpp"
#include "own_display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace pallwick;
using namespace pallwick::e2e;
using pallwick::bench::OwnDisplay;

namespace {

// Selects a tab and waits for its first screenful of rows; answers the
// time from the click to the panel and to them, the longest frame gap and
// the main thread's longest busy stretch from the pointer reaching the tab
// (`hover` ms before the click, as a hand takes; 0: a click out of nowhere)
// until two frames after.
constexpr const char* kOpenTab = R"JS(
const [tab, rowSelector, rows, hover, done] = arguments;
// Every frame's time, to name the frame that stalled and what it held.
const frames = [];
let running = true, t0 = 0, panel = 0;
// The main thread's longest busy stretch: a timer that asks to run at once
// runs late by what held the thread (style, layout and painting included).
let beat = 0, busiest = 0, busyAt = 0;
const heartbeat = () => {
  const now = performance.now();
  if (now - beat > busiest) { busiest = now - beat; busyAt = beat - start; }
  beat = now;
  if (running) setTimeout(heartbeat, 0);
};
let start = 0;
const open = () => {
  start = performance.now();
  beat = start;
  setTimeout(heartbeat, 0);
  const button = document.querySelector(`.pane.middle .tab[data-tab='${tab}']`);
  if (hover > 0) button.dispatchEvent(new PointerEvent('pointerenter'));
  setTimeout(() => {
    t0 = performance.now();
    button.click();
    poll();
  }, hover);
  const poll = () => {
    const n = document.querySelectorAll(rowSelector).length;
    if (!panel && document.querySelector(`.pane.middle .panel > .${tab}`)) panel = performance.now() - t0;
    if (performance.now() - t0 > 30000) { running = false; done({ failed: `${n} von ${rows} Zeilen nach 30 s` }); return; }
    if (n >= rows) {
      const shown = performance.now() - t0;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        running = false;
        let longest = 0, at = 0;
        for (let i = 1; i < frames.length; i++)
          if (frames[i] - frames[i - 1] > longest) { longest = frames[i] - frames[i - 1]; at = frames[i - 1] - start; }
        done({ shown, panel, longest, at, busiest, busyAt });
      }));
    } else setTimeout(poll, 1);
  };
};
// The tab is selected once the page has drawn ten frames in a row without
// a pause, so that nothing earlier counts against it.
let calm = 0;
const frame = (t) => {
  if (start) frames.push(t);
  else {
    calm = frames.length && t - frames[frames.length - 1] < 25 ? calm + 1 : 0;
    frames[0] = t;
    frames.length = 1;
    if (calm >= 10) { frames.length = 0; frames.push(t); open(); }
  }
  if (running) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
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

bool report(WebDriver& wd, const char* label, const char* tab, const char* rows_css, int rows, int hover_ms) {
    const int screenful = std::min(rows, 20);
    // Away first, so the tab is built anew.
    (void)wd.execute("document.querySelector(\".pane.middle .tab[data-tab='knowledge']\").click();");
    auto r = wd.execute_async(kOpenTab, Json::array({tab, rows_css, screenful, hover_ms}));
    if (!r.ok() || !r->is_object() || !r->contains("shown")) {
        std::fprintf(stderr, "%s: %s\n", label, r.ok() ? r->dump().c_str() : r.error().c_str());
        return false;
    }
    double longest = (*r)["longest"].get<double>();
    double busiest = (*r)["busiest"].get<double>();
    std::printf("%-24s %4d Einträge, Panel nach %6.1f ms, erste Zeilen nach %6.1f ms, längste Pause zwischen Bildern "
                "%6.1f ms (ab %+.0f ms), längste Belegung des Seiten-Threads %6.1f ms (ab %+.0f ms)  %s\n",
                label, rows, (*r)["panel"].get<double>(), (*r)["shown"].get<double>(), longest, (*r)["at"].get<double>(),
                busiest, (*r)["busyAt"].get<double>(), busiest <= 50.0 ? "(Ziel ≤ 50 ms erreicht)" : "(Ziel ≤ 50 ms verfehlt)");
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
    // The first time with the pointer on the tab 150 ms before the click.
    bool ok = report(wd, "Monitor öffnen", "monitor", ".monitor .row", events, 150);
    ok = report(wd, "Aktivität öffnen", "activity", ".activity .row", 50, 150) && ok;
    // Once more, with the panels' code already loaded: what remains is the
    // drawing alone.
    ok = report(wd, "Monitor erneut öffnen", "monitor", ".monitor .row", events, 0) && ok;
    ok = report(wd, "Aktivität erneut öffnen", "activity", ".activity .row", 50, 0) && ok;
    if (argc > 2) {
        (void)wd.execute("document.querySelector(\".pane.middle .tab[data-tab='monitor']\").click();");
        for (int i = 0; i < 100; ++i) {
            auto r = wd.execute("return document.querySelectorAll('.monitor .row').length > 0;");
            if (r.ok() && *r == true) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto shot = wd.command("GET", "/screenshot");
        auto png = shot.ok() && shot->is_string() ? base64::decode(shot->get<std::string>()) : Result<std::string>(err("kein Bild"));
        if (!png.ok()) {
            std::fprintf(stderr, "Bildschirmfoto: %s\n", png.error().c_str());
            return 1;
        }
        std::ofstream(argv[2], std::ios::binary) << *png;
    }
    return ok ? 0 : 1;
}
