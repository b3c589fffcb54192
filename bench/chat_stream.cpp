// Streams an answer of many small pieces into the real program's chat and
// measures in the page how the window keeps up:
//
//   build/bench/chat_stream [pieces] [stored] [per_second]
//
// `stored` messages (half of them answers with a code block) are stored in
// the session first; `per_second` 0 sends the pieces at full speed. Needs
// DISPLAY (bench/chat_stream.sh starts a private Xvfb). Prints one line
// with: the time from the first piece to the whole text on screen, the
// longest gap between two frames while the answer streamed (counted from
// the first piece's arrival), the renders of the answer per piece and per
// frame, how far the text on screen fell behind the pieces (paced: behind
// the bridge's schedule), how many page events carried the pieces, and
// apart from these the longest gap from the send until the first piece was
// drawn.
#include "e2e/webdriver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

// Each piece is 20 characters and ends with a mark the page counts; every
// tenth ends a paragraph.
std::string piece(int i) {
    return std::string("lorem ipsum dolor") + "\xC2\xA7" + (i % 10 == 9 ? "\n\n" : "  ");
}

Json scenario(int pieces, int per_second) {
    Json answer = Json::array();
    answer.push_back({{"emit", "agent-started"}, {"payload", {{"id", "bench"}, {"type", "main"}}}});
    for (int i = 0; i < pieces; ++i) {
        // Paced on a fixed schedule, so the rate holds however long a write takes.
        if (per_second > 0) answer.push_back({{"at_ms", 1000.0 * i / per_second}});
        answer.push_back({{"emit", "text"}, {"payload", {{"text", piece(i)}, {"agentId", "bench"}}}});
    }
    // The agent stays at work: a finished long answer is collapsed, and the
    // measurement counts the whole text of the open one.
    return {{"start", Json::array({{{"emit", "ready"}}})}, {"on", {{"message", answer}}}};
}

constexpr const char* kSeed = R"JS(
const [n, done] = arguments;
(async () => {
  const P = window.__PALLWICK__;
  const s = await P.invoke('create_session', { title: 'Bench' });
  for (let i = 0; i < n; i++) {
    const role = i % 2 ? 'assistant' : 'user';
    const content = role === 'user' ? `Frage ${i}: wie geht das?`
      : `## Antwort ${i}\n\nHier ist **Code** mit *Erklärung*:\n\n\`\`\`js\n` +
        'const x = [1, 2, 3].map((v) => v * 2);\nconsole.log(x);\n'.repeat(8) + '```\n\n- eins\n- zwei\n\nFertig.';
    await P.invoke('save_message', { message: { id: `bench-${i}`, session_id: s.id, role, content, model: null,
      agent_id: null, timestamp: new Date(Date.UTC(2026, 0, 1, 8, 0, i)).toISOString() } });
  }
})().then(() => done(true), (e) => done(String(e)));
)JS";

// Installs the probes, sends a message and reports once the last piece is
// on screen.
constexpr const char* kMeasure = R"JS(
const [n, perSecond, done] = arguments;
const P = window.__PALLWICK__;
const MARK = '\u00a7';
// The arrival of each piece; pieces merged into one event share it.
const arrivals = [];
let events = 0;
let renders = 0, rendersThisFrame = 0, maxRendersPerFrame = 0, maxGap = 0, sendGap = 0, maxLag = 0, last = 0;
// What the longest gap held: pieces on screen and events heard before and after it.
let stall = null, shownBefore = 0, eventsBefore = 0;
const list = document.querySelector('.chat-panel .messages');
const answer = () => { const a = list.querySelectorAll('.message.assistant .markdown'); return a[a.length - 1]; };
const watch = new MutationObserver((records) => {
  const body = answer();
  // The body's content replaced, or the body itself drawn for the first time.
  const drawn = (r) => r.target === body || Array.from(r.addedNodes).some((n) => n === body || n.contains?.(body));
  if (body && records.some(drawn)) { renders++; rendersThisFrame++; }
});
watch.observe(list, { childList: true, subtree: true });
const marks = (s) => (typeof s === 'string' ? s.split(MARK).length - 1 : 0);
// Pieces on screen, counted per top node of the answer: a settled node is
// counted once, so that the probe's own work does not grow with the answer.
const counted = new WeakMap();
const shownIn = (body) => {
  const nodes = body.childNodes;
  let n = 0;
  for (let i = 0; i < nodes.length; i++) {
    let k = counted.get(nodes[i]);
    if (k === undefined) {
      k = marks(nodes[i].textContent);
      if (i < nodes.length - 3) counted.set(nodes[i], k);
    }
    n += k;
  }
  return n;
};
P.listen('claude-text', (e) => {
  events++;
  const now = performance.now();
  for (let i = marks(e.payload?.text); i > 0; i--) arrivals.push(now);
}).then((end) => {
  const frame = (t) => {
    const now = performance.now();
    // Until the first frame after the first piece: the send, the new rows.
    if (last && (arrivals.length === 0 || last < arrivals[0])) sendGap = Math.max(sendGap, now - last);
    if (arrivals.length > 0) {
      const body = answer();
      const shown = body ? shownIn(body) : 0;
      // How long the window stood still while text was there to show.
      const from = Math.max(last, arrivals[0]);
      if (last && now - from > maxGap) {
        maxGap = now - from;
        stall = { at: from - arrivals[0], shown: [shownBefore, shown], events: [eventsBefore, events] };
      }
      shownBefore = shown;
      eventsBefore = events;
      maxRendersPerFrame = Math.max(maxRendersPerFrame, rendersThisFrame);
      // Paced: piece k left the bridge k / perSecond after the first, which
      // counts delays on the native side too; else from its arrival here.
      const sent = perSecond > 0 ? (k) => arrivals[0] + (1000 * k) / perSecond : (k) => arrivals[k];
      const due = perSecond > 0 ? Math.min(n, Math.floor(((now - arrivals[0]) * perSecond) / 1000) + 1) : arrivals.length;
      if (shown < due) maxLag = Math.max(maxLag, now - sent(shown));
      if (shown >= n) {
        end();
        watch.disconnect();
        done({ total: now - arrivals[0], maxGap, sendGap, renders, maxRendersPerFrame, maxLag, shown, events, stall });
        return;
      }
    }
    rendersThisFrame = 0;
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const t = document.querySelector('.chat-panel .input-row textarea');
  t.value = 'Bitte antworten';
  t.dispatchEvent(new Event('input', { bubbles: true }));
  t.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
});
)JS";

// The chat reads a long session in pages, newest first: scrolled to the
// top, it reads the next older one, until all of the stored chat is there.
constexpr const char* kShownCount = R"JS(
const list = document.querySelector('.chat-panel .messages');
if (list) list.scrollTop = 0;
return document.querySelectorAll('.chat-panel .message:not(.typing)').length;
)JS";

}  // namespace

int main(int argc, char** argv) {
    int pieces = argc > 1 ? std::atoi(argv[1]) : 1000;
    int stored = argc > 2 ? std::atoi(argv[2]) : 0;
    int per_second = argc > 3 ? std::atoi(argv[3]) : 0;
    if (pieces <= 0 || stored < 0 || per_second < 0) {
        std::fprintf(stderr, "Aufruf: chat_stream [Stücke] [gespeicherte Nachrichten] [Stücke pro Sekunde, 0 = sofort]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "Kein DISPLAY: bench/chat_stream.sh startet ein eigenes Xvfb\n");
        return 1;
    }

    // The program finds the test bridge in "scripts" beside its folder and
    // runs it in the folder above, where the scenario lies.
    auto home = TempHome::create();
    if (!home.ok()) {
        std::fprintf(stderr, "%s\n", home.error().c_str());
        return 1;
    }
    fs::path dir = home->path() / "program";
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "scripts");
    fs::copy_file(PALLWICK_BINARY, dir / "bin/pallwick");
    fs::copy_file(FAKE_BRIDGE_JS, dir / "scripts/claude-bridge.js");
    std::ofstream(dir / "scenario.json") << scenario(pieces, per_second).dump();

    auto started = WebDriver::start({.binary = dir / "bin/pallwick", .env = home->env()});
    if (!started.ok()) {
        std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
        return 1;
    }
    auto& wd = **started;
    (void)wd.set_timeouts(600000, std::nullopt);

    // Wait until the page is up, then store the conversation and open it.
    for (int i = 0; i < 900; ++i) {
        auto up = wd.execute("return !!document.querySelector('.titlebar .badge.version');");
        if (up.ok() && *up == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stored > 0) {
        auto seeded = wd.execute_async(kSeed, Json::array({stored}));
        if (!seeded.ok() || *seeded != true) {
            std::fprintf(stderr, "Speichern: %s\n", seeded.ok() ? seeded->dump().c_str() : seeded.error().c_str());
            return 1;
        }
        (void)wd.command("POST", "/refresh", Json::object());
        bool shown = false;
        for (int i = 0; i < 900 && !shown; ++i) {
            auto n = wd.execute(kShownCount);
            shown = n.ok() && n->is_number() && n->get<int>() == stored;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!shown) {
            std::fprintf(stderr, "Die gespeicherte Session erschien nicht\n");
            return 1;
        }
    }

    auto r = wd.execute_async(kMeasure, Json::array({pieces, per_second}));
    if (!r.ok() || !r->is_object()) {
        std::fprintf(stderr, "Messung: %s\n", r.ok() ? r->dump().c_str() : r.error().c_str());
        return 1;
    }
    const Json& m = *r;
    std::printf(
        "pieces=%d stored=%d per_second=%d  full_text_ms=%.0f  longest_frame_gap_ms=%.0f  renders_per_piece=%.3f"
        "  max_renders_per_frame=%d  max_lag_ms=%.0f  page_events=%d  send_gap_ms=%.0f  longest_gap=%s\n",
        pieces, stored, per_second, m["total"].get<double>(), m["maxGap"].get<double>(),
        m["renders"].get<double>() / pieces, m["maxRendersPerFrame"].get<int>(), m["maxLag"].get<double>(),
        m["events"].get<int>(), m["sendGap"].get<double>(), m["stall"].dump().c_str());
    return 0;
}
