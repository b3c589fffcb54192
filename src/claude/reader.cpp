#include "claude/reader.hpp"

#include "claude/ended.hpp"

#include "claude/bridge.hpp"
#include "claude/messages.hpp"
#include "claude/pieces.hpp"
#include "claude/settings.hpp"
#include "claude/state.hpp"
#include "db/database.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>

namespace pallwick::claude {

namespace {

using db::Session;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

double saturating_add(double a, double b) {
    double sum = a + b;
    if (std::isinf(sum)) return std::copysign(DBL_MAX, sum);
    return std::isnan(sum) ? a : sum;
}

// A whole number that fits a signed 64-bit value; fractions, exponents and
// larger integers give nothing.
std::optional<std::int64_t> signed_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

void emit(Host& app, std::string_view name, std::optional<Json> payload) {
    (void)app.emit(name, std::move(payload));
}

// The session a turn was sent for or, without one (no turn, or none was
// active at its write), the one named by "active_session_id" now; changed
// by `change` and written back. Any store failure skips quietly.
template <class F>
void with_booked_session(Host& app, const std::optional<Turn>& turn, F change) {
    auto db = db::try_database_state(app);
    if (!db) return;
    auto lock = db->lock();
    std::optional<std::string> id;
    if (turn && turn->session_id) {
        id = turn->session_id;
    } else {
        auto active = db->get_setting(settings::kActiveSession);
        if (active.ok()) id = *active;
    }
    if (!id || id->empty()) return;
    auto found = db->get_session(*id);
    if (!found.ok() || !*found) return;
    Session s = std::move(**found);
    change(s, *db);
}

void record_result(Host& app, const Json& p) {
    // Every result ends its turn, also one that books nothing.
    auto turn = finish_turn(app);
    if (!p.is_object()) return;
    auto sid = p.find("session_id");
    if (sid == p.end() || !sid->is_string()) return;
    with_booked_session(app, turn, [&](Session& s, db::Database& db) {
        add_result_usage(s, p);
        if (!db.update_session(s).ok()) return;
        // The agent's running total is the baseline of the next turn's cost,
        // kept only for the conversation the session continues.
        auto total = p.find("costTotal");
        if (total == p.end() || !total->is_number() || s.claude_session_id != sid->get<std::string>()) return;
        double value = total->get<double>();
        if (std::isfinite(value) && value >= 0) (void)db.set_claude_cost_total(s.id, value);
    });
}

// The cost baseline goes with the id (Database::update_session): the new
// conversation's running total starts at nothing.
void reset_stale_id(Host& app) {
    with_booked_session(app, current_turn(app), [](Session& s, db::Database& db) {
        auto old = std::exchange(s.claude_session_id, std::nullopt);
        (void)db.update_session(s);
        log::out("🧹 Stale claude_session_id geloescht: {}", text::debug_optional(old));
    });
}

// A bridge starts on its own default model and mode; the stored choices
// follow, the model first, as the mode's instructions are phrased for it.
// A message sent before the bridge was ready has taken them already.
void restore_choices(Host& app, const Json& ready) {
    {
        auto state = claude_state(app);
        std::lock_guard lock(state->mutex);
        if (std::exchange(state->choices_restored, true)) return;
    }
    auto started = ready.find("model");
    for (const auto& [command, value] : stored_choices(app)) {
        bool on_it = command == "set-model" && started != ready.end() && started->is_string() && *started == value;
        if (on_it) continue;
        log_restored_choice(command, value);
        (void)send_to_bridge(app, command, value);
    }
}

template <class F>
void with_agents(Host& app, F change) {
    auto state = claude_state(app);
    std::lock_guard lock(state->mutex);
    change(state->running_agents);
}

// With `pieces`, text goes through it, and everything pending there goes out
// before any other event.
void handle_event(Host& app, const std::string& name, const Json& p, PieceMerger* pieces) {
    if (name == "text") {
        if (pieces)
            pieces->add(p, PieceMerger::Clock::now());
        else
            emit(app, "claude-text", p);
        return;
    }
    if (pieces) pieces->flush(PieceMerger::Clock::now());
    if (name == "ready") {
        log::out("✅ Claude Bridge bereit");
        emit(app, "bridge-ready", std::nullopt);
        restore_choices(app, p);
    } else if (name == "result") {
        record_result(app, p);
        emit(app, "claude-result", p);
    } else if (name == "tool-start" || name == "tool-end") {
        auto tool = ToolEvent::from_json(p);
        if (!tool.ok()) return;
        if (name == "tool-start")
            log::out("🔧 Tool Start: {} - {}", tool->id, text::debug_optional(tool->tool));
        else
            log::out("✅ Tool Ende: {} - {}", tool->id, tool->success.value_or(true) ? "OK" : "FEHLER");
        emit(app, name, p);
    } else if (name == "agent-started" || name == "subagent-start") {
        auto agent = AgentEvent::from_json(p);
        if (!agent.ok()) return;
        log::out("🤖 Agent gestartet: {}", agent->id);
        emit(app, "agent-started", p);
        with_agents(app, [&](std::vector<AgentInfo>& agents) {
            agents.push_back(AgentInfo{agent->id, agent->type.value_or("Main"), "active", agent->task.value_or(""), 0});
        });
    } else if (name == "agent-stopped" || name == "subagent-stop") {
        auto agent = AgentEvent::from_json(p);
        if (!agent.ok()) return;
        log::out("⏹️ Agent gestoppt: {}", agent->id);
        emit(app, "agent-stopped", p);
        with_agents(app, [&](std::vector<AgentInfo>& agents) {
            std::erase_if(agents, [&](const AgentInfo& a) { return a.id == agent->id; });
        });
    } else if (name == "all-stopped") {
        log::out("⏹️ Alle Agents gestoppt");
        emit(app, "all-stopped", std::nullopt);
        with_agents(app, [](std::vector<AgentInfo>& agents) { agents.clear(); });
    } else if (name == "text-reset" || name == "retry") {
        // The text pieces before it went out above: a reset replaces them
        // all, and no piece it took back can follow it.
        emit(app, name == "retry" ? "claude-retry" : "claude-text-reset", p);
    } else if (name == "session-reset") {
        reset_stale_id(app);
        emit(app, "session-reset", p);
    } else {
        // Names the event bus does not accept are dropped there.
        emit(app, name, p);
    }
}

}  // namespace

void add_result_usage(Session& s, const Json& p) {
    if (!s.claude_session_id) {
        auto sid = p.find("session_id");
        if (sid != p.end() && sid->is_string()) s.claude_session_id = sid->get<std::string>();
    }
    s.message_count = saturating_add(s.message_count, std::int64_t{1});
    auto cost = p.find("cost");
    if (cost != p.end() && cost->is_number()) s.cost_usd = saturating_add(s.cost_usd, cost->get<double>());
    auto tokens = p.find("tokens");
    if (tokens == p.end() || !tokens->is_object()) return;
    auto add = [&](const char* key, std::int64_t& total) {
        auto it = tokens->find(key);
        if (it == tokens->end()) return;
        if (auto n = signed_integer(*it)) total = saturating_add(total, *n);
    };
    add("input", s.token_input);
    add("output", s.token_output);
}

namespace {

void handle_line(Host& app, std::string_view line, PieceMerger* pieces) {
    auto msg = BridgeMessage::parse(line);
    if (!msg.ok()) return;
    if (msg->type == "response") {
        if (!msg->id) return;
        std::string result =
            msg->result ? "Some(" + msg->result->dump(-1, ' ', false, Json::error_handler_t::replace) + ")" : "None";
        log::out("📬 Response für {}: {}", *msg->id, result);
    } else if (msg->type == "event") {
        if (!msg->event || !msg->payload) return;
        handle_event(app, *msg->event, *msg->payload, pieces);
    }
}

}  // namespace

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    read_lines(fd, on_line, [] { return std::nullopt; }, [] {});
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<std::optional<std::chrono::steady_clock::time_point>()>& wake,
                const std::function<void()>& on_wake) {
    std::string pending;
    std::array<char, 8192> buf;
    // false when the line ends the reading. A carriage return goes only
    // together with the line feed after it.
    auto deliver = [&](std::string_view line, bool ended) {
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    for (;;) {
        if (auto when = wake()) {
            auto now = std::chrono::steady_clock::now();
            int wait_ms = 0;
            if (*when > now)
                wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*when - now).count());
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                on_wake();
                continue;
            }
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            if (!deliver(std::string_view(pending).substr(start, nl - start), true)) return;
        pending.erase(0, start);
    }
    if (!pending.empty()) (void)deliver(pending, false);
}

void handle_bridge_line(Host& app, std::string_view line) { handle_line(app, line, nullptr); }

void read_bridge_output(process::UniqueFd out, Host& app, std::shared_ptr<BridgeTail> tail) {
    PieceMerger pieces([&](Json p) { emit(app, "claude-text", std::move(p)); });
    read_lines(
        out.get(), [&](std::string_view line) { handle_line(app, line, &pieces); }, [&] { return pieces.due(); },
        [&] { pieces.tick(PieceMerger::Clock::now()); });
    pieces.flush(PieceMerger::Clock::now());
    log::out("⚠️ Bridge stdout geschlossen");
    out = process::UniqueFd();
    if (tail) bridge_ended(app, *tail);
}

void read_bridge_errors(process::UniqueFd errors, std::shared_ptr<BridgeTail> tail) {
    read_lines(errors.get(), [&](std::string_view line) {
        log::out("🔌 Bridge stderr: {}", line);
        if (tail) tail->add(line);
    });
    if (tail) tail->close();
}

}  // namespace pallwick::claude
