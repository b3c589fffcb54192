// The real program under a display, driven through WebKitWebDriver.
#include "e2e/webdriver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace pallwick;
using namespace pallwick::e2e;

namespace {

// Calls a command from the page and reports {ok: value} or {error: text}.
constexpr const char* kInvoke = R"JS(
const [cmd, args, done] = arguments;
window.__PALLWICK__.invoke(cmd, args).then(
  (value) => done({ ok: value === undefined ? null : value }),
  (error) => done({ error: error, type: typeof error }));
)JS";

// Objects that travel through the driver may come back with their keys in
// another order.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

class ShellE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        auto h = TempHome::create();
        ASSERT_TRUE(h.ok()) << h.error();
        home_.emplace(std::move(h).value());
        auto wd = WebDriver::start({.binary = PALLWICK_BINARY, .env = home_->env()});
        ASSERT_TRUE(wd.ok()) << wd.error();
        wd_ = std::move(wd).value();
    }

    void TearDown() override {
        wd_.reset();
        home_.reset();
    }

    nlohmann::json invoke(const std::string& cmd, const Json& args = Json::object()) {
        auto r = wd_->execute_async(kInvoke, Json::array({cmd, args}));
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? unordered(*r) : nlohmann::json();
    }

    Json script(std::string_view body, const Json& args = Json::array()) {
        auto r = wd_->execute(body, args);
        EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    Json script_async(std::string_view body, const Json& args = Json::array()) {
        auto r = wd_->execute_async(body, args);
        EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    std::optional<TempHome> home_;
    std::unique_ptr<WebDriver> wd_;
};

}  // namespace

TEST_F(ShellE2E, MainWindowOpensWithTheEmbeddedPage) {
    auto rect = wd_->window_rect();
    ASSERT_TRUE(rect.ok()) << rect.error();
    EXPECT_EQ(rect->width, 1400);
    EXPECT_EQ(rect->height, 900);
    // Centred on the virtual screen scripts/test gives it (or any other).
    auto screen = script("return [screen.width, screen.height]");
    if (screen.is_array() && screen[0].is_number() && screen[0].get<int>() >= 1400 && screen[1].get<int>() >= 900) {
        EXPECT_NEAR(rect->x, (screen[0].get<int>() - 1400) / 2, 1);
        EXPECT_NEAR(rect->y, (screen[1].get<int>() - 900) / 2, 1);
    }

    EXPECT_EQ(*wd_->current_url(), "pallwick://localhost/");
    EXPECT_EQ(*wd_->title(), "Pallwick");
    EXPECT_EQ(script("return [window.__PALLWICK__.label, window.__PALLWICK__.isLeader()]"),
              Json::array({"main", true}));

    // It cannot be made smaller than 800 by 600.
    auto small = wd_->set_window_size(500, 400);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(small->width, 800);
    EXPECT_EQ(small->height, 600);

    // The document is the embedded "/index.html", served with its type and
    // policy; a module of the page comes as JavaScript.
    Json served = script_async(R"JS(
const done = arguments[0];
(async () => {
  const doc = await fetch('/index.html');
  const module = document.querySelector('script[type=module][src], link[rel=modulepreload]');
  const url = module && (module.src || module.href);
  const js = url ? await fetch(url) : null;
  done({
    type: doc.headers.get('content-type'),
    csp: doc.headers.get('content-security-policy'),
    lang: document.documentElement.lang,
    moduleType: js && js.headers.get('content-type'),
  });
})().catch((e) => done({ failed: String(e) }));
)JS");
    EXPECT_EQ(served["type"], "text/html") << served.dump();
    ASSERT_TRUE(served["csp"].is_string()) << served.dump();
    EXPECT_NE(served["csp"].get<std::string>().find("frame-src 'none'"), std::string::npos) << served.dump();
    // The policy holds in the document: a script element put into the page
    // by anything other than the page's own code does not run.
    EXPECT_EQ(script(R"JS(
const s = document.createElement('script');
s.textContent = 'window.__pallwickInline = 1';
document.body.appendChild(s);
s.remove();
return window.__pallwickInline ?? null;
)JS"),
              Json(nullptr));
    EXPECT_EQ(served["lang"], "de");
    EXPECT_EQ(served["moduleType"], "text/javascript") << served.dump();

    // The window's first screen is known by the engine's paint timing: the
    // page reports it to the shell, which accepts the report from its page.
    EXPECT_EQ(script_async(R"JS(
const done = arguments[0];
new PerformanceObserver((list, observer) => {
  if (list.getEntriesByName('first-contentful-paint').length === 0) return;
  observer.disconnect();
  done(true);
}).observe({ type: 'paint', buffered: true });
)JS"),
              Json(true));
    EXPECT_EQ(invoke("shell:page.painted"), nlohmann::json({{"ok", nullptr}}));
}

TEST_F(ShellE2E, CommandsResolveAndReject) {
    const Json value = {{"text", "Grüße 👋"}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"a", {{"b", "c"}}}}}};
    EXPECT_EQ(invoke("test_echo", {{"value", value}}), unordered(Json({{"ok", value}})));

    EXPECT_EQ(invoke("test_fail", {{"message", "Bridge nicht gestartet"}}),
              nlohmann::json({{"error", "Bridge nicht gestartet"}, {"type", "string"}}));
    EXPECT_EQ(invoke("no_such_command"),
              nlohmann::json({{"error", "Command no_such_command not found"}, {"type", "string"}}));
    EXPECT_EQ(invoke("test_fail", Json::object()),
              nlohmann::json({{"error", "invalid args `message` for command `test_fail`: command test_fail missing required key "
                              "message"},
                    {"type", "string"}}));
    EXPECT_EQ(invoke("test_echo", Json::array({1})),
              nlohmann::json({{"error", "invalid args for command `test_echo`: the arguments must be a JSON object"},
                    {"type", "string"}}));

    // Many calls at once: each settles with its own answer.
    Json many = script_async(R"JS(
const done = arguments[0];
const P = window.__PALLWICK__;
const calls = [];
for (let i = 0; i < 200; i++)
  calls.push(i % 3 ? P.invoke('test_echo', { value: i }) : P.invoke('test_fail', { message: 'f' + i }).catch((e) => e));
Promise.all(calls).then(done);
)JS");
    ASSERT_TRUE(many.is_array());
    ASSERT_EQ(many.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(many[i], i % 3 ? Json(i) : Json("f" + std::to_string(i))) << i;
}

// A call straight on the message channel, as a script in another frame
// could send it, lacks the main frame's key and is refused; a wrong key too.
TEST_F(ShellE2E, CallsWithoutThePageKeyAreRefused) {
    constexpr const char* kRaw = R"JS(
const [message, done] = arguments;
Promise.resolve(window.webkit.messageHandlers.pallwick.postMessage(message)).then(
  (answer) => done(JSON.parse(answer)), (e) => done({ thrown: String(e) }));
)JS";
    for (const char* message : {R"({"cmd":"test_echo","args":{"value":1}})",
                                R"({"cmd":"test_echo","args":{"value":1},"key":"0123456789abcdef0123456789abcdef"})",
                                R"({"cmd":"test_echo","args":{"value":1},"key":""})"}) {
        auto r = wd_->execute_async(kRaw, Json::array({message}));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(unordered(*r), nlohmann::json({{"ok", false},
                                                 {"error", "messages are only accepted from the main frame of the "
                                                           "program's own page"}}))
            << message;
    }
    // The page's own bridge still gets through.
    EXPECT_EQ(invoke("test_echo", {{"value", 1}}), nlohmann::json({{"ok", 1}}));
}

TEST_F(ShellE2E, EventsReachThePageInOrder) {
    // From native code, from the page itself, and a burst from a worker thread.
    Json got = script_async(R"JS(
const done = arguments[0];
const P = window.__PALLWICK__;
(async () => {
  const seen = [];
  const burst = [];
  await P.listen('from-native', (e) => seen.push(['native', e.event, e.payload]));
  await P.listen('from-page', (e) => seen.push(['page', e.event, e.payload]));
  const stop = await P.listen('tick', (e) => burst.push(e.payload));
  await new Promise(async (resolve) => {
    await P.listen('last', () => resolve());
    await P.invoke('test_emit', { event: 'from-native', payload: { n: 1 } });
    await P.emit('from-page', 'ü');
    await P.invoke('test_emit', { event: 'from-native' });
    await P.invoke('test_emit_sequence', { event: 'tick', count: 300 });
    await P.invoke('test_emit', { event: 'last' });
  });
  // After unlisten, and for an ill-formed name, nothing arrives; events keep
  // their order, so "last" comes after anything that would have.
  await stop();
  await new Promise(async (resolve) => {
    await P.listen('last2', () => resolve());
    await P.invoke('test_emit', { event: 'tick', payload: -1 });
    await P.emit('bad name', 1);
    await P.invoke('test_emit', { event: 'last2' });
  });
  done({ seen, burst });
})().catch((e) => done({ failed: String(e) }));
)JS");
    ASSERT_FALSE(got.contains("failed")) << got.dump();
    EXPECT_EQ(got["seen"], Json::parse(R"([["native","from-native",{"n":1}],["page","from-page","ü"],)"
                                       R"(["native","from-native",null]])"));
    Json expected = Json::array();
    for (int i = 0; i < 300; ++i) expected.push_back(i);
    EXPECT_EQ(got["burst"], expected);
}

TEST_F(ShellE2E, RepliesNeverOvertakeTheEventsBeforeThem) {
    // Each call emits its event and then answers, from worker threads at
    // once; a page that saw an answer before the event emitted ahead of it,
    // or a burst out of order, would find its state behind the answer.
    Json got = script_async(R"JS(
const done = arguments[0];
const P = window.__PALLWICK__;
(async () => {
  const log = [];
  const burst = [];
  await P.listen('step', (e) => log.push('e' + e.payload));
  await P.listen('tick', (e) => burst.push(e.payload));
  const calls = [];
  for (let i = 0; i < 200; i++)
    calls.push(P.invoke('test_emit', { event: 'step', payload: i }).then(() => log.push('r' + i)));
  // Answered on the main thread while worker events may still wait.
  for (let i = 0; i < 50; i++)
    calls.push(P.invoke('get_current_version').then(() => log.push('v')));
  await Promise.all(calls);
  const late = [];
  for (let i = 0; i < 200; i++)
    if (log.indexOf('e' + i) < 0 || log.indexOf('e' + i) > log.indexOf('r' + i)) late.push(i);
  const sequences = [];
  for (let round = 0; round < 5; round++) {
    burst.length = 0;
    await P.invoke('test_emit_sequence', { event: 'tick', count: 400 });
    sequences.push(burst.length === 400 && burst.every((v, i) => v === i));
  }
  done({ late, sequences });
})().catch((e) => done({ failed: String(e) }));
)JS");
    ASSERT_FALSE(got.contains("failed")) << got.dump();
    EXPECT_EQ(got["late"], Json::array()) << "answers that came before their own event";
    EXPECT_EQ(got["sequences"], Json::parse("[true,true,true,true,true]"))
        << "a burst was not complete, in order, when its call answered";
}

TEST_F(ShellE2E, SecondWindowTakesTheLead) {
    Json got = script_async(R"JS(
const done = arguments[0];
const P = window.__PALLWICK__;
(async () => {
  const changes = [];
  const waitFor = (flag) => new Promise((resolve) => {
    const off = P.onLeaderChange((leader) => { changes.push(leader); if (leader === flag) { off(); resolve(); } });
  });
  const lost = waitFor(false);
  await P.invoke('test_open_window', { label: 'chat-detached', route: '/chat-window', title: 'Claude — Chat' });
  await lost;
  const again = await P.invoke('test_open_window', { label: 'chat-detached', route: '/chat-window' }).catch((e) => e);
  const back = waitFor(true);
  await P.invoke('test_close_window', { label: 'chat-detached' });
  await back;
  done({ changes, again, leader: P.isLeader() });
})().catch((e) => done({ failed: String(e) }));
)JS");
    ASSERT_FALSE(got.contains("failed")) << got.dump();
    EXPECT_EQ(got["changes"], Json::array({false, true}));
    EXPECT_EQ(got["again"], "a window with label `chat-detached` already exists");
    EXPECT_EQ(got["leader"], true);
}

TEST_F(ShellE2E, RoutesAnswerThePageDocument) {
    // Each window's route has a document of its own, written with its
    // layout; any other path answers the main window's.
    Json same = script_async(R"JS(
const done = arguments[0];
const paths = ['/index.html', '/chat-window', '/chat-window.html', '/presentation', '/presentation.html', '/nirgends'];
Promise.all(paths.map((p) => fetch(p).then((r) => r.text())))
  .then(([index, chat, chatDoc, presentation, presentationDoc, other]) => done({
    chat: chat === chatDoc && chat !== index,
    presentation: presentation === presentationDoc && presentation !== index,
    other: other === index,
    mainLayout: [index, chat, presentation].map((d) => d.includes('class="panes'))
  }))
  .catch((e) => done({ failed: String(e) }));
)JS");
    EXPECT_EQ(same, Json({{"chat", true},
                          {"presentation", true},
                          {"other", true},
                          {"mainLayout", Json::array({true, false, false})}}));

    ASSERT_TRUE(wd_->navigate("pallwick://localhost/chat-window").ok());
    // The driver may answer before the new document has committed.
    std::string url;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto u = wd_->current_url();
        url = u.ok() ? *u : u.error();
        if (url == "pallwick://localhost/chat-window" || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(url, "pallwick://localhost/chat-window");
    EXPECT_EQ(*wd_->title(), "Pallwick");
    EXPECT_EQ(script("return window.__PALLWICK__.label"), "main");
}

TEST_F(ShellE2E, NavigationAwayFromThePageIsRefused) {
    script("window.__stayed = 'yes'; return null");
    ASSERT_TRUE(wd_->set_timeouts(std::nullopt, 1500).ok());
    // A refused navigation usually never finishes loading and the driver
    // times out; whether it reports that is the driver's affair, so only
    // what the window shows afterwards counts.
    (void)wd_->navigate("https://example.com/");
    script("location.href = 'https://example.com/'; return null");
    (void)wd_->navigate("https://example.com/again");

    EXPECT_EQ(*wd_->current_url(), "pallwick://localhost/");
    EXPECT_EQ(script("return window.__stayed"), "yes");
    EXPECT_EQ(script("return window.open('https://example.com/') === null"), true);
}

TEST_F(ShellE2E, LinksToTheOutsideGoToTheOpener) {
    // Which clicks the page-side opener takes over (it cancels them); the
    // test's own listener cancels the rest so that nothing navigates.
    Json taken = script(R"JS(
// Only phone numbers are handed over for real: no program takes them here,
// so nothing starts; web and mail addresses pass the same prefix check.
const cases = [
  ['_blank', 'tel:0301234'], ['_blank', 'tel:0309876'],
  ['', 'https://example.com/'], ['_self', 'https://example.com/'], ['_blank', 'file:///etc/passwd'],
  ['_blank', 'pallwick://localhost/x'],
];
return cases.map(([target, href]) => {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  const inner = document.createElement('span');
  a.appendChild(inner);
  document.body.appendChild(a);
  let taken = null;
  const record = (e) => { taken = e.defaultPrevented; e.preventDefault(); };
  window.addEventListener('click', record);
  // A click on an element inside the link counts as well.
  if (href === 'tel:0301234') inner.click();
  else a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  window.removeEventListener('click', record);
  a.remove();
  return taken;
});
)JS");
    EXPECT_EQ(taken, Json::array({true, true, false, false, false, false}));

    EXPECT_EQ(invoke("shell:link.open", {{"url", "file:///etc/passwd"}}),
              nlohmann::json({{"error", "Not allowed to open url file:///etc/passwd"}, {"type", "string"}}));
}
