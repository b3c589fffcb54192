#include "ide/commands.hpp"

#include "ide/queue.hpp"
#include "ide/socket.hpp"
#include "ide/state.hpp"

#include <optional>
#include <thread>

namespace pallwick::ide {

namespace {

Json status_of(IdeConnector& c) {
    std::lock_guard lock(c.mutex);
    Json out = Json::object();
    out["connected"] = c.connected;
    out["port"] = c.port;
    out["last_error"] = c.last_error ? Json(*c.last_error) : Json(nullptr);
    return out;
}

CmdResult ide_connect(Ctx& ctx, std::optional<std::uint16_t> port) {
    auto connector = ctx.app.state<IdeConnector>();
    auto queue = std::make_shared<RequestQueue>();
    auto sender = std::make_shared<RequestSender>(queue);
    std::uint16_t target = port.value_or(kDefaultPort);
    std::uint64_t generation = 0;
    IdeTimings timings;
    {
        std::lock_guard lock(connector->mutex);
        connector->port = target;
        // The old sender is released after the lock: its queue may close.
        std::swap(connector->request_sender, sender);
        generation = ++connector->generation;
        timings = connector->timings;
    }
    sender.reset();
    start_ide_socket(connector, std::move(queue), target, generation, timings);
    std::this_thread::sleep_for(timings.connect_pause);
    return status_of(*connector);
}

CmdResult ide_disconnect(Ctx& ctx) {
    auto connector = ctx.app.state<IdeConnector>();
    std::shared_ptr<RequestSender> released;
    {
        std::lock_guard lock(connector->mutex);
        released = std::move(connector->request_sender);
        connector->connected = false;
    }
    return Json(nullptr);
}

CmdResult ide_call(Ctx& ctx, std::string command, Json args) {
    auto connector = ctx.app.state<IdeConnector>();
    std::shared_ptr<RequestSender> sender;
    std::chrono::milliseconds timeout{};
    {
        std::lock_guard lock(connector->mutex);
        sender = connector->request_sender;
        timeout = connector->timings.reply_timeout;
    }
    if (!sender) return err("IDE nicht verbunden. Zuerst ide_connect aufrufen.");

    std::promise<Outcome> reply;
    auto outcome = reply.get_future();
    if (!sender->send(IdeRequest{std::move(command), std::move(args), std::move(reply)}))
        return err("Kanal geschlossen");
    // An outcome that arrives together with the end of the wait still wins.
    if (outcome.wait_for(timeout) != std::future_status::ready &&
        outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return err("IDE-Timeout (10s)");
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return err("IDE-Antwort verloren");
    }
}

}  // namespace

void register_ide_commands(CommandTable& table) {
    table.add("ide_connect", ide_connect, "port");
    table.add("ide_disconnect", ide_disconnect);
    table.add("ide_status", [](Ctx& ctx) -> CmdResult { return status_of(*ctx.app.state<IdeConnector>()); });
    table.add("ide_call", ide_call, "command", "args");
}

}  // namespace pallwick::ide
