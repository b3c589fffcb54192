#include "ide/socket.hpp"

#include "lib/records.hpp"
#include "lib/strict_json.hpp"
#include "lib/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <thread>

namespace pallwick::ide {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxMessage = 64u * 1024 * 1024;

// The IDE connections' network loop. It has a thread of its own so that
// command tasks that wait for a reply can never starve the reads that would
// bring it. Never destroyed: connections may outlive every other object.
asio::io_context& network() {
    static asio::io_context* io = [] {
        auto* ctx = new asio::io_context(1);
        std::thread([ctx] {
            auto guard = asio::make_work_guard(*ctx);
            ctx->run();
        }).detach();
        return ctx;
    }();
    return *io;
}

using Stream = websocket::stream<beast::tcp_stream>;

// Replies awaited on one connection, by request id. Dropping the map breaks
// every reply channel still in it.
struct PendingReplies {
    std::mutex mutex;
    std::map<std::string, std::promise<Outcome>> waiting;

    void insert(const std::string& id, std::promise<Outcome> reply) {
        std::lock_guard lock(mutex);
        waiting.insert_or_assign(id, std::move(reply));
    }
    std::optional<std::promise<Outcome>> remove(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end()) return std::nullopt;
        auto reply = std::move(it->second);
        waiting.erase(it);
        return reply;
    }
};

struct Connection {
    explicit Connection(Stream s) : ws(std::move(s)) {}
    Stream ws;
    PendingReplies pending;
    bool cancelled = false;  // set by the socket task before it closes the socket
};

// Writes `connected` (and `last_error` when given) while this connect is
// the newest one.
void record(IdeConnector& c, std::uint64_t generation, bool connected,
            std::optional<std::optional<std::string>> last_error = std::nullopt) {
    std::lock_guard lock(c.mutex);
    if (c.generation != generation) return;
    c.connected = connected;
    if (last_error) c.last_error = *last_error;
}

std::string error_text(const error_code& ec) {
    if (ec == beast::error::timeout) return "Zeitüberschreitung beim Verbindungsaufbau";
    return ec.message();
}

void deliver(std::promise<Outcome>& reply, Outcome outcome) {
    try {
        reply.set_value(std::move(outcome));
    } catch (const std::future_error&) {
    }
}

asio::awaitable<void> read_ide_replies(std::shared_ptr<Connection> conn, std::shared_ptr<IdeConnector> connector,
                                       std::uint64_t generation) {
    for (;;) {
        beast::flat_buffer buffer;
        error_code ec;
        co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (conn->cancelled) co_return;
        if (ec) {
            // A close, a read error or the end of the stream. Pending calls
            // keep waiting for their time-out.
            record(*connector, generation, false);
            co_return;
        }
        if (!conn->ws.got_text()) continue;
        auto response = BridgeResponse::parse(beast::buffers_to_string(buffer.data()));
        if (!response.ok()) continue;
        auto reply = conn->pending.remove(response->id);
        if (!reply) continue;
        if (response->error)
            deliver(*reply, err(*response->error));
        else
            deliver(*reply, response->result.value_or(Json(nullptr)));
    }
}

asio::awaitable<void> run_ide_socket(std::shared_ptr<IdeConnector> connector, std::shared_ptr<RequestQueue> queue,
                                     std::uint16_t port, std::uint64_t generation, IdeTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    // The receiver's end goes with this task, whichever way it ends.
    struct Receiver {
        std::shared_ptr<RequestQueue> q;
        ~Receiver() { q->drop_receiver(); }
    } receiver{queue};

    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_after(timings.open_timeout);
    error_code ec;
    co_await tcp_stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      asio::redirect_error(asio::use_awaitable, ec));
    auto conn = std::make_shared<Connection>(Stream(std::move(tcp_stream)));
    if (!ec) {
        beast::get_lowest_layer(conn->ws).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = timings.open_timeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        conn->ws.set_option(limits);
        conn->ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
        conn->ws.read_message_max(kMaxMessage);
        conn->ws.text(true);
        co_await conn->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        // Later calls find the channel closed at once; the queued ones lose
        // their replies only after the error shows, so that a caller told
        // its reply was lost finds the reason in the status.
        auto lost = queue->drop_receiver();
        record(*connector, generation, false, std::optional<std::string>(error_text(ec)));
        lost.clear();
        co_return;
    }
    record(*connector, generation, true, std::optional<std::string>());

    asio::co_spawn(executor, read_ide_replies(conn, connector, generation), asio::detached);

    // Woken after every push and when the last sender goes; the wake-up is
    // posted to this task's strand, so it cannot slip in between the check
    // of the queue and the start of the wait.
    auto wakeup = std::make_shared<asio::steady_timer>(executor);
    std::weak_ptr<asio::steady_timer> weak = wakeup;
    queue->set_waker([weak, executor] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });

    for (;;) {
        auto taken = queue->take();
        if (taken.closed) break;
        if (!taken.request) {
            wakeup->expires_at(asio::steady_timer::time_point::max());
            error_code ignored;
            co_await wakeup->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        IdeRequest request = std::move(*taken.request);
        std::string id = new_uuid();
        std::string frame = request_frame(id, request.command, request.args);
        conn->pending.insert(id, std::move(request.reply_sender));
        co_await conn->ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            auto lost = queue->drop_receiver();
            record(*connector, generation, false, std::optional<std::string>(ec.message()));
            lost.clear();
            break;
        }
    }

    // Ending: the reader is cancelled and the TCP connection closed without
    // a close frame; the pending replies go with the last share of `conn`.
    queue->set_waker(nullptr);
    conn->cancelled = true;
    beast::get_lowest_layer(conn->ws).close();
    // Before the pending replies can go: a caller told "IDE-Antwort
    // verloren" must find the queue without a receiver.
    queue->drop_receiver();
}

}  // namespace

Result<BridgeResponse> BridgeResponse::parse(std::string_view text) {
    auto parsed = parse_without_repeated_keys(text);
    if (!parsed.ok()) return std::move(parsed).take_error();
    const Json& j = *parsed;
    if (!j.is_object()) return err("not an object");
    BridgeResponse r;
    PW_TRY(records::read(j, "BridgeResponse", records::field("id", r.id), records::field("result", r.result),
                         records::field("error", r.error)));
    return r;
}

std::string request_frame(const std::string& id, const std::string& command, const Json& args) {
    constexpr auto replace = Json::error_handler_t::replace;
    return "{\"id\":" + Json(id).dump(-1, ' ', false, replace) + ",\"command\":" +
           Json(command).dump(-1, ' ', false, replace) + ",\"args\":" + args.dump(-1, ' ', false, replace) + "}";
}

void start_ide_socket(std::shared_ptr<IdeConnector> connector, std::shared_ptr<RequestQueue> queue,
                      std::uint16_t port, std::uint64_t generation, IdeTimings timings) {
    asio::co_spawn(asio::make_strand(network()),
                   run_ide_socket(std::move(connector), std::move(queue), port, generation, timings), asio::detached);
}

}  // namespace pallwick::ide
