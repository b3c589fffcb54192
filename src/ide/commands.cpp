#include "ide/commands.hpp"

#include "ide/queue.hpp"
#include "ide/socket.hpp"
#include "ide/state.hpp"

#include <chrono>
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

// Answers later: from the reader when the reply comes, from the time-out,
// or when the request is lost. No thread waits meanwhile, so any number of
// calls to a silent IDE leave the command threads free.
void ide_call(Ctx& ctx, const ResponderPtr& responder, std::string command, Json args) {
    auto connector = ctx.app.state<IdeConnector>();
    std::shared_ptr<RequestSender> sender;
    std::chrono::milliseconds timeout{};
    {
        std::lock_guard lock(connector->mutex);
        sender = connector->request_sender;
        timeout = connector->timings.reply_timeout;
    }
    if (!sender) {
        responder->reject("IDE nicht verbunden. Zuerst ide_connect aufrufen.");
        return;
    }

    // The call holds the queue open until it has its answer.
    auto waiter = std::make_shared<ReplyWaiter>([responder, hold = sender](Outcome outcome) {
        (void)hold;  // released with this answer
        if (outcome.ok())
            responder->resolve(std::move(outcome).value());
        else
            responder->reject(outcome.error());
    });
    auto slot = std::make_shared<ReplySlot>(waiter);
    std::weak_ptr<ReplySlot> watched = slot;
    IdeRequest request{std::move(command), std::move(args), std::move(slot)};
    if (!sender->send(std::move(request))) {
        waiter->settle(err("Kanal geschlossen"));
        return;
    }
    watch_reply(std::move(watched), std::move(waiter), timeout);
}

}  // namespace

void register_ide_commands(CommandTable& table) {
    table.add("ide_connect", ide_connect, "port");
    table.add("ide_disconnect", ide_disconnect);
    table.add("ide_status", [](Ctx& ctx) -> CmdResult { return status_of(*ctx.app.state<IdeConnector>()); });
    table.add_deferred("ide_call", ide_call, "command", "args");
}

}  // namespace pallwick::ide
