#include "claude/bridge.hpp"

#include "claude/ended.hpp"
#include "claude/reader.hpp"
#include "claude/settings.hpp"
#include "knowledge/kb_session.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace pallwick::claude {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScriptName = "claude-bridge.js";
constexpr std::string_view kMissingBridgeHint =
    "Das Skript der Agent-Bridge fehlt; wie es eingerichtet wird, erklärt die README im Abschnitt \"The agent\".";

// Secrets of the program's own services. The agent runs commands and reads
// files as the model asks, and whatever its environment holds can end up in
// a command's output or a request; none of these is any of its business.
// Its own key, base URL, PATH and HOME stay.
constexpr std::array<const char*, 5> kWithheld = {"CLAUDE_MYSQL_PASS", "CLAUDE_MYSQL_USER", "PALLWICK_UPDATE_TOKEN",
                                                  "PALLWICK_UPDATE_TOKEN_FILE", "OPENAI_API_KEY"};
constexpr const char* kProjectDir = "PALLWICK_PROJECT_DIR";

// The inherited environment without the program's secrets, with
// PALLWICK_PROJECT_DIR naming our own working folder: the bridge runs in its
// own folder, while the agent is to work in the user's project, the folder
// Pallwick was started from. Without a working folder the variable is left
// out rather than inherited.
process::Environment bridge_environment() {
    process::Environment env{.remove = {kWithheld.begin(), kWithheld.end()}};
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec)
        env.remove.emplace_back(kProjectDir);
    else
        env.set.emplace_back(kProjectDir, cwd.string());
    return env;
}

// A reader thread that cannot be created is a programming-level failure.
template <class F, class... A>
void start_detached(const char* what, F&& fn, A&&... args) {
    try {
        std::thread(std::forward<F>(fn), std::forward<A>(args)...).detach();
    } catch (const std::system_error& e) {
        log::err("Thread {} konnte nicht erstellt werden: {}", what, e.what());
        std::abort();
    }
}

// Numbers and writes one request; the caller holds state.mutex.
Result<std::string> write_request(ClaudeState& state, std::string_view command, std::string_view text,
                                  const std::optional<std::string>& context,
                                  const std::optional<std::string>& resume_id,
                                  std::optional<double> cost_baseline = std::nullopt) {
    std::string id = "req-" + std::to_string(++state.request_counter);
    std::string line = build_request(id, command, text, context, resume_id, cost_baseline);
    if (!state.bridge_stdin) return err("Bridge nicht gestartet");
    line += '\n';
    PW_TRY(process::write_all(state.bridge_stdin->get(), line));
    return id;
}

// Each path once by its lexical form, in order, keeping the first spelling:
// run from a checkout, several candidates name one folder.
std::vector<fs::path> distinct_folders(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out, keys;
    for (const auto& p : paths) {
        fs::path key = p.lexically_normal();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.push_back(p);
    }
    return out;
}

}  // namespace

// The working folder is no candidate: started from inside someone else's
// project, the program would run that project's script.
Result<std::vector<fs::path>> bridge_candidates(const fs::path& executable, const fs::path& source_dir) {
    if (!executable.has_relative_path()) return err("Kein Parent-Verzeichnis");
    fs::path dir = executable.parent_path();
    fs::path base = dir.has_relative_path() ? dir.parent_path() : dir;
    return distinct_folders(
        {base / "scripts" / kScriptName, dir / "scripts" / kScriptName, source_dir / "../scripts/claude-bridge.js"});
}

Result<std::vector<fs::path>> bridge_candidates(const Host& app) {
    auto exe = app.executable_path();
    if (!exe.ok()) return std::move(exe).take_error();
    return bridge_candidates(*exe, fs::path(PALLWICK_SOURCE_DIR) / "src");
}

Result<fs::path> find_bridge_script(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    // The user is told of each folder once.
    std::string list = "[";
    for (const auto& c : distinct_folders(candidates)) {
        if (list.size() > 1) list += ", ";
        list += text::debug_quoted(c.string());
    }
    list += "]";
    return err("claude-bridge.js nicht gefunden. Gesucht in: " + list + ". " + std::string(kMissingBridgeHint));
}

fs::path bridge_workdir(const fs::path& script) {
    fs::path dir = script.has_relative_path() ? script.parent_path() : fs::path();
    fs::path work = dir.has_relative_path() ? dir.parent_path() : fs::path();
    return work.empty() ? fs::path(".") : work;
}

std::string build_request(std::string_view id, std::string_view command, std::string_view text,
                          const std::optional<std::string>& context, const std::optional<std::string>& resume_id,
                          std::optional<double> cost_baseline) {
    // Keys are inserted in ascending byte order; the ordered object keeps it.
    Json r = Json::object();
    r["command"] = std::string(command);
    if (command == "message") {
        if (context && !context->empty()) r["context"] = *context;
        bool resume = resume_id && !resume_id->empty();
        // The bridge reckons the turn's cost from it; it keeps nothing of
        // its own across a restart. Only a sum of money goes out; without
        // one the bridge knows the baseline is unknown.
        if (resume && cost_baseline && std::isfinite(*cost_baseline) && *cost_baseline >= 0)
            r["costBaseline"] = *cost_baseline;
        r["id"] = std::string(id);
        r["message"] = std::string(text);
        if (resume) r["resumeSessionId"] = *resume_id;
    } else if (command == "set-mode") {
        r["id"] = std::string(id);
        r["mode"] = std::string(text);
    } else if (command == "set-model") {
        r["id"] = std::string(id);
        r["model"] = std::string(text);
    } else if (command == "set-context") {
        r["context"] = std::string(text);
        r["id"] = std::string(id);
    } else {
        r["id"] = std::string(id);
        r["message"] = std::string(text);
    }
    return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<process::Child> spawn_with_pipes(const std::string& program, const std::string& argument,
                                        const fs::path& workdir) {
    return process::spawn({program, argument}, {.in = process::Stream::Pipe,
                                                .out = process::Stream::Pipe,
                                                .err = process::Stream::Pipe,
                                                .workdir = workdir,
                                                .env = bridge_environment()});
}

Result<void> start_bridge(Host& app, ClaudeState& state) {
    // Every attempt begins a fresh hint session, a failed one too.
    knowledge::reset_session_topic();

    auto candidates = state.script_search ? state.script_search(app) : bridge_candidates(app);
    if (!candidates.ok()) return std::move(candidates).take_error();
    auto script = find_bridge_script(*candidates);
    if (!script.ok()) return std::move(script).take_error();
    log::out("🔌 Starte Claude Bridge: {}", script->string());
    fs::path workdir = bridge_workdir(*script);
    log::out("📂 Bridge Arbeitsverzeichnis: {}", workdir.string());

    auto child = spawn_with_pipes("node", script->string(), workdir);
    if (!child.ok()) return err("Bridge konnte nicht gestartet werden: " + child.error());

    state.bridge_process = child->pid;
    state.bridge_stdin = std::move(child->stdin_write);
    state.choices_restored = false;
    auto tail = std::make_shared<BridgeTail>(child->pid);
    start_detached("read_bridge_errors", read_bridge_errors, std::move(child->stderr_read), tail);
    start_detached("read_bridge_output", read_bridge_output, std::move(child->stdout_read), std::ref(app), tail);
    // A bridge that follows one that ended goes on where that one was.
    for (const auto& [command, text] : remembered_settings(state))
        (void)write_request(state, command, text, std::nullopt, std::nullopt);
    return ok();
}

Result<bool> ensure_bridge(Host& app) {
    auto state = claude_state(app);
    std::lock_guard lock(state->mutex);
    if (state->bridge_stdin) return false;
    PW_TRY(start_bridge(app, *state));
    return true;
}

Result<void> ensure_bridge_settled(Host& app, std::chrono::milliseconds settle) {
    auto started = ensure_bridge(app);
    if (!started.ok()) return std::move(started).take_error();
    if (*started) std::this_thread::sleep_for(settle);
    return ok();
}

void warm_start_bridge(Host& app) {
    auto r = ensure_bridge(app);
    if (r.ok() && !*r) return;
    if (r.ok())
        log::out("🔌 Bridge beim Start initialisiert (warm)");
    else
        log::out("⚠️ Bridge-Start beim App-Start fehlgeschlagen: {} (wird bei erster Nachricht erneut versucht)",
                 r.error());
}

std::vector<std::pair<std::string, std::string>> stored_choices(const Host& app) {
    std::vector<std::pair<std::string, std::string>> out;
    auto model = settings::read(app, settings::kModel);
    if (model && !model->empty()) out.emplace_back("set-model", *model);
    auto mode = settings::read(app, settings::kAgentMode);
    if (mode && *mode != "solo") out.emplace_back("set-mode", *mode);
    return out;
}

void log_restored_choice(std::string_view command, std::string_view value) {
    if (command == "set-model")
        log::out("🔄 Restore Modell: {}", text::quote_preview(value));
    else
        log::out("🔄 Restore Agent-Modus: {}", value);
}

Result<std::string> send_to_bridge(Host& app, std::string_view command, std::string_view text,
                                   const std::optional<std::string>& context,
                                   const std::optional<std::string>& resume_id,
                                   const std::optional<std::string>& turn_session,
                                   std::optional<double> cost_baseline) {
    auto state = claude_state(app);
    // A message must not reach a bridge that has not been given the stored
    // model and mode yet: its turn would run on the bridge's defaults. The
    // store is read before the hold, which the store's own lock never
    // follows.
    bool first_message = false;
    if (command == "message") {
        std::lock_guard lock(state->mutex);
        first_message = !state->choices_restored;
    }
    auto choices = first_message ? stored_choices(app) : std::vector<std::pair<std::string, std::string>>{};
    // Number, write and turn under one hold: lines reach the bridge whole
    // and in the order of their numbers, and the turns in the same order.
    std::lock_guard lock(state->mutex);
    if (first_message && !std::exchange(state->choices_restored, true)) {
        for (const auto& [name, value] : choices) {
            log_restored_choice(name, value);
            remember_setting(*state, name, value);
            (void)write_request(*state, name, value, std::nullopt, std::nullopt);
        }
    }
    remember_setting(*state, command, text);
    auto id = write_request(*state, command, text, context, resume_id, cost_baseline);
    if (!id.ok()) return id;
    if (command == "message")
        state->turns.push_back(Turn{*id, turn_session});
    else if (command == "stop")
        // The stopped turns give no result that could close them.
        state->turns.clear();
    return id;
}

namespace {

std::optional<Turn> oldest_turn(Host& app, bool take) {
    auto state = claude_state(app);
    std::lock_guard lock(state->mutex);
    if (state->turns.empty()) return std::nullopt;
    Turn t = state->turns.front();
    if (take) state->turns.pop_front();
    return t;
}

}  // namespace

std::optional<Turn> finish_turn(Host& app) { return oldest_turn(app, true); }

std::optional<Turn> current_turn(Host& app) { return oldest_turn(app, false); }

}  // namespace pallwick::claude
