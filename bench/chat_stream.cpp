// Streams an answer of many small pieces into the real program's chat and,
// side by side in the same run, into a plain WebKitGTK page
// (bench/raw_engine) that is sent the same pieces at the same pace, and
// prints every figure as a ratio to the plain page's:
//
//   build/bench/chat_stream [runs, default 5] [seconds of the paced stream, default 120]
//
// Rows, each over the runs (min/median/max), judged by the median and the
// worst run:
// - an answer streaming at 75 pieces a second: the CPU time of the web
//   process, the largest lag of the text on screen behind the pieces (behind
//   the sender's schedule), the longest gap between two frames;
// - a 20 KB answer arriving in one piece: first piece → whole text on screen;
// - 5,000 pieces at full speed into sessions of 0, 200 and 2,000 stored
//   messages (half of them answers with a code block): first piece → whole
//   text; 2,000 against 0 is the cost of a long session.
// Needs DISPLAY (bench/chat_stream.sh starts a private Xvfb).
#include "e2e/webdriver.hpp"
#include "proc_stats.hpp"
#include "rows.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

// Each piece is 20 characters and ends with a mark the page counts; every
// tenth ends a paragraph. The plain page is sent the same.
std::string piece(int i) {
    return std::string("lorem ipsum dolor") + "\xC2\xA7" + (i % 10 == 9 ? "\n\n" : "  ");
}

struct Case {
    int pieces = 0;
    int per_second = 0;     // 0: as fast as the sender goes
    bool together = false;  // all pieces in one event
    int stored = 0;
};

Json scenario(const Case& c) {
    Json answer = Json::array();
    answer.push_back({{"emit", "agent-started"}, {"payload", {{"id", "bench"}, {"type", "main"}}}});
    if (c.together) {
        std::string all;
        for (int i = 0; i < c.pieces; ++i) all += piece(i);
        answer.push_back({{"emit", "text"}, {"payload", {{"text", all}, {"agentId", "bench"}}}});
    } else {
        for (int i = 0; i < c.pieces; ++i) {
            // Paced on a fixed schedule, so the rate holds however long a write takes.
            if (c.per_second > 0) answer.push_back({{"at_ms", 1000.0 * i / c.per_second}});
            answer.push_back({{"emit", "text"}, {"payload", {{"text", piece(i)}, {"agentId", "bench"}}}});
        }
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

// Installs the probes, starts the stream and reports once the last piece is
// on screen. The same probe runs in both pages; only where the pieces are
// heard, where the answer is drawn and how the stream starts differ.
constexpr const char* kMeasure = R"JS(
const [n, perSecond, raw, together, done] = arguments;
const MARK = '\u00a7';
const arrivals = [];
let maxGap = 0, maxLag = 0, last = 0;
const answer = raw ? () => document.getElementById('answer')
  : (() => { const list = document.querySelector('.chat-panel .messages');
      // The newest answer, looked for from the list's end: the probe's own
      // work must not grow with the stored rows before it.
      return () => {
        for (let row = list.lastElementChild; row; row = row.previousElementSibling) {
          const body = row.matches('.message.assistant') ? row.querySelector('.markdown')
            : row.matches('.message') ? null : row.querySelector('.message.assistant:last-child .markdown');
          if (body) return body;
        }
        return undefined;
      };
    })();
const marks = (s) => (typeof s === 'string' ? s.split(MARK).length - 1 : 0);
// Pieces on screen, counted per top node of the answer: a settled node is
// counted once, so that the probe's own work does not grow with the answer.
const counted = new WeakMap();
const shownIn = (body) => {
  const nodes = body.childNodes;
  let k = 0;
  for (let i = 0; i < nodes.length; i++) {
    let c = counted.get(nodes[i]);
    if (c === undefined) {
      c = marks(nodes[i].textContent);
      if (i < nodes.length - 3) counted.set(nodes[i], c);
    }
    k += c;
  }
  return k;
};
const heard = (text) => { const now = performance.now(); for (let i = marks(text); i > 0; i--) arrivals.push(now); };
const listening = raw ? Promise.resolve((window.__rawHeard = heard, () => (window.__rawHeard = null)))
  : window.__PALLWICK__.listen('claude-text', (e) => heard(e.payload?.text));
listening.then((end) => {
  const frame = () => {
    const now = performance.now();
    if (arrivals.length > 0) {
      const body = answer();
      const shown = body ? shownIn(body) : 0;
      // How long the window stood still while text was there to show.
      if (last) maxGap = Math.max(maxGap, now - Math.max(last, arrivals[0]));
      // Paced: piece k left the sender k / perSecond after the first.
      const sent = perSecond > 0 ? (k) => arrivals[0] + (1000 * k) / perSecond : (k) => arrivals[k];
      const due = perSecond > 0 ? Math.min(n, Math.floor(((now - arrivals[0]) * perSecond) / 1000) + 1) : arrivals.length;
      if (shown < due) maxLag = Math.max(maxLag, now - sent(shown));
      if (shown >= n) {
        end();
        done({ total: now - arrivals[0], maxGap, maxLag });
        return;
      }
    }
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  if (raw) {
    window.rawInvoke('stream', { pieces: n, perSecond, together });
    return;
  }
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

// The programs' own log lines go to standard error, not into the rows: the
// driver and the program it starts inherit the standard output they see
// while being started.
struct QuietStdout {
    int saved;
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        dup2(2, 1);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

struct Figures {
    double total = 0, max_gap = 0, max_lag = 0, cpu_ms = 0;
};

// CPU time (user and system) of the program's web process so far.
std::optional<double> web_cpu_ms(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            auto f = bench::stat_fields(pid);
            if (f.size() > 1 && std::stoi(f[1]) == tree[i]) tree.push_back(pid);
        }
    }
    for (pid_t pid : tree) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        auto f = bench::stat_fields(pid);
        if (f.size() < 13) return std::nullopt;
        double ticks = std::stod(f[11]) + std::stod(f[12]);  // fields 14 and 15
        return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

std::optional<Figures> measure(WebDriver& wd, const Case& c, bool raw) {
    auto before = web_cpu_ms(wd.program_pid());
    auto r = wd.execute_async(kMeasure, Json::array({c.pieces, c.per_second, raw, c.together}));
    auto after = web_cpu_ms(wd.program_pid());
    if (!r.ok() || !r->is_object() || !r->contains("total")) {
        std::fprintf(stderr, "Messung (%s): %s\n", raw ? "Roh-Engine" : "Pallwick",
                     r.ok() ? r->dump().c_str() : r.error().c_str());
        return std::nullopt;
    }
    Figures f{(*r)["total"].get<double>(), (*r)["maxGap"].get<double>(), (*r)["maxLag"].get<double>(), 0};
    if (before && after) f.cpu_ms = *after - *before;
    return f;
}

bool wait_for(WebDriver& wd, const char* condition) {
    std::string script = std::string("return !!(") + condition + ");";
    for (int i = 0; i < 1200; ++i) {
        auto r = wd.execute(script);
        if (r.ok() && *r == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<Figures> run_raw(const Case& c) {
    auto wd = [] {
        QuietStdout quiet;
        return WebDriver::start({.binary = RAW_ENGINE_BINARY, .args = {"#202326"}});
    }();
    if (!wd.ok()) {
        std::fprintf(stderr, "Roh-Engine: %s\n", wd.error().c_str());
        return std::nullopt;
    }
    (void)(*wd)->set_timeouts(900000, std::nullopt);
    if (!wait_for(**wd, "window.rawInvoke && document.getElementById('answer')")) return std::nullopt;
    return measure(**wd, c, true);
}

std::optional<Figures> run_ours(const Case& c) {
    // The program finds the test bridge in "scripts" beside its folder and
    // runs it in the folder above, where the scenario lies.
    auto home = TempHome::create();
    if (!home.ok()) {
        std::fprintf(stderr, "%s\n", home.error().c_str());
        return std::nullopt;
    }
    fs::path dir = home->path() / "program";
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "scripts");
    fs::copy_file(PALLWICK_BINARY, dir / "bin/pallwick");
    fs::copy_file(FAKE_BRIDGE_JS, dir / "scripts/claude-bridge.js");
    std::ofstream(dir / "scenario.json") << scenario(c).dump();

    auto started = [&] {
        QuietStdout quiet;
        return WebDriver::start({.binary = dir / "bin/pallwick", .env = home->env()});
    }();
    if (!started.ok()) {
        std::fprintf(stderr, "WebDriver: %s\n", started.error().c_str());
        return std::nullopt;
    }
    auto& wd = **started;
    (void)wd.set_timeouts(900000, std::nullopt);
    if (!wait_for(wd, "document.querySelector('.titlebar .badge.version')")) return std::nullopt;
    if (c.stored > 0) {
        auto seeded = wd.execute_async(kSeed, Json::array({c.stored}));
        if (!seeded.ok() || *seeded != true) {
            std::fprintf(stderr, "Speichern: %s\n", seeded.ok() ? seeded->dump().c_str() : seeded.error().c_str());
            return std::nullopt;
        }
        (void)wd.command("POST", "/refresh", Json::object());
        bool shown = false;
        for (int i = 0; i < 1800 && !shown; ++i) {
            auto n = wd.execute(kShownCount);
            shown = n.ok() && n->is_number() && n->get<int>() == c.stored;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!shown) {
            std::fprintf(stderr, "Die gespeicherte Session erschien nicht\n");
            return std::nullopt;
        }
    }
    return measure(wd, c, false);
}

struct Series {
    std::vector<double> ours, raw;
};

void note(const char* name, const std::optional<Figures>& f) {
    if (f)
        std::printf("  %s: ganzer Text %.0f ms, längste Pause %.0f ms, Rückstand %.0f ms, CPU %.0f ms\n", name,
                     f->total, f->max_gap, f->max_lag, f->cpu_ms);
    else
        std::printf("  %s: keine Daten\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    if (runs <= 0 || seconds <= 0) {
        std::fprintf(stderr, "Aufruf: chat_stream [Läufe] [Sekunden des gleichmäßigen Stroms]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "Kein DISPLAY: bench/chat_stream.sh startet ein eigenes Xvfb\n");
        return 1;
    }
    // Which cases run (for a look at one of them): all unless named.
    const std::string only = argc > 3 ? argv[3] : "paced,once,full";
    const bool do_paced = only.find("paced") != std::string::npos, do_once = only.find("once") != std::string::npos,
               do_full = only.find("full") != std::string::npos;
    const Case paced{75 * seconds, 75, false, 0};
    const Case at_once{1000, 0, true, 0};
    const int stored_cases[] = {0, 200, 2000};

    Series cpu, lag, gap, whole;
    Series full[3];
    std::vector<double> long_vs_empty_ours, long_vs_empty_raw;
    for (int run = 0; run < runs; ++run) {
        std::printf("Lauf %d von %d\n", run + 1, runs);
        std::fflush(stdout);
        // Side by side: the plain page first, then ours, case by case.
        std::optional<Figures> rp, op, rw, ow;
        if (do_paced) rp = run_raw(paced), op = run_ours(paced);
        note("75/s Roh-Engine", rp);
        note("75/s Pallwick", op);
        if (rp && op) {
            cpu.raw.push_back(rp->cpu_ms), cpu.ours.push_back(op->cpu_ms);
            lag.raw.push_back(rp->max_lag), lag.ours.push_back(op->max_lag);
            gap.raw.push_back(rp->max_gap), gap.ours.push_back(op->max_gap);
        }
        if (do_once) rw = run_raw(at_once), ow = run_ours(at_once);
        note("20 KB Roh-Engine", rw);
        note("20 KB Pallwick", ow);
        if (rw && ow) whole.raw.push_back(rw->total), whole.ours.push_back(ow->total);
        for (int k = 0; k < 3 && do_full; ++k) {
            Case c{5000, 0, false, stored_cases[k]};
            auto r = run_raw(c), o = run_ours(c);
            note(("5000 Stücke, " + std::to_string(c.stored) + " gespeichert, Roh-Engine").c_str(), r);
            note(("5000 Stücke, " + std::to_string(c.stored) + " gespeichert, Pallwick").c_str(), o);
            if (r && o) full[k].raw.push_back(r->total), full[k].ours.push_back(o->total);
        }
    }

    std::printf("Chat-Strom gegen eine schlichte WebKitGTK-Seite, %d Läufe nebeneinander, ein Xvfb\n\n", runs);
    const std::string pace = "über " + std::to_string(seconds) + " s bei 75 Stücken/s";
    bool met = bench::ratio_row("CPU des Web-Prozesses, Antwort mit 75 Stücken/s (" + pace + ")", "ms", cpu.ours,
                                cpu.raw, "Roh-Engine", 1.3, runs);
    met = bench::ratio_row("größter Rückstand des Textes hinter den Stücken (" + pace + ")", "ms", lag.ours, lag.raw,
                           "Roh-Engine", 1.5, runs) && met;
    met = bench::ratio_row("20-KB-Antwort auf einmal, erstes Stück → ganzer Text", "ms", whole.ours, whole.raw,
                           "Roh-Engine", 2.0, runs) && met;
    met = bench::ratio_row("längste Pause zwischen zwei Frames beim Strom (" + pace + ")", "ms", gap.ours, gap.raw,
                           "Roh-Engine", 1.0, runs) && met;
    met = bench::ratio_row("5.000 Stücke so schnell wie möglich, 2.000 gespeicherte gegen leere Session", "ms",
                           full[2].ours, full[0].ours, "leere Session", 1.2, runs) && met;
    // For the record: each session against the plain page.
    for (int k = 0; k < 3; ++k)
        bench::info_row("zum Vergleich: 5.000 Stücke so schnell wie möglich, " + std::to_string(stored_cases[k]) +
                            " gespeicherte Nachrichten, gegen die Roh-Engine",
                        "ms", full[k].ours, full[k].raw, "Roh-Engine");
    return met ? 0 : 3;
}
