#include "claude/bridge.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"

#include <cerrno>
#include <cstring>

namespace pallwick::claude {

Result<std::vector<std::filesystem::path>> bridge_candidates(const shell::App& app) {
    namespace fs = std::filesystem;
    auto exe = app.executable_path();
    if (!exe.ok()) return std::move(exe).take_error();
    fs::path dir = exe->parent_path();
    if (dir.empty()) return err("Kein Parent-Verzeichnis");
    fs::path base = dir.has_parent_path() && dir.parent_path() != dir ? dir.parent_path() : dir;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    fs::path last = ec ? fs::path("scripts/claude-bridge.js") : cwd / "scripts/claude-bridge.js";
    return std::vector<fs::path>{
        base / "scripts" / "claude-bridge.js",
        dir / "scripts" / "claude-bridge.js",
        fs::path(PALLWICK_SOURCE_DIR "/src") / "../scripts/claude-bridge.js",
        last,
    };
}

Result<void> start_bridge(shell::App& app, ClaudeState& state) {
    (void)state;
    auto candidates = bridge_candidates(app);
    if (!candidates.ok()) return std::move(candidates).take_error();
    for (const auto& c : *candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec))
            // Starting node and the readers comes with the bridge protocol.
            return err("Bridge konnte nicht gestartet werden: " + std::string(std::strerror(ENOSYS)));
    }
    std::string list = "[";
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        if (i) list += ", ";
        list += text::debug_quoted((*candidates)[i].string());
    }
    list += "]";
    return err("claude-bridge.js nicht gefunden. Gesucht in: " + list);
}

void warm_start_bridge(shell::App& app) {
    auto state = claude_state(app);
    std::lock_guard lock(state->mutex);
    if (state->bridge_stdin) return;
    auto r = start_bridge(app, *state);
    if (r.ok())
        log::out("🔌 Bridge beim Start initialisiert (warm)");
    else
        log::out("⚠️ Bridge-Start beim App-Start fehlgeschlagen: {} (wird bei erster Nachricht erneut versucht)",
                 r.error());
}

}  // namespace pallwick::claude
