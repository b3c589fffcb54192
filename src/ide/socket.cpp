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

// How long a closing handshake may take (ours after a reply that broke the
// protocol, or the IDE's): until it is over, the stream lets no request
// through and the reader has not ended, however long the IDE stays silent.
constexpr std::chrono::milliseconds kCloseLimit{1000};
// How often the socket task looks for such a handshake while it waits.
constexpr std::chrono::milliseconds kClosePoll{100};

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
    std::map<std::string, std::shared_ptr<ReplySlot>> waiting;

    void insert(const std::string& id, std::shared_ptr<ReplySlot> reply) {
        std::lock_guard lock(mutex);
        waiting.insert_or_assign(id, std::move(reply));
    }
    // The entry leaves the map; the caller drops it outside the lock.
    std::shared_ptr<ReplySlot> remove(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end()) return nullptr;
        auto reply = std::move(it->second);
        waiting.erase(it);
        return reply;
    }
};

// Both tasks of a connection run on one strand, so its flags need no lock.
struct Connection {
    explicit Connection(Stream s) : ws(std::move(s)) {}
    Stream ws;
    PendingReplies pending;
    bool cancelled = false;  // set by the socket task before it closes the socket
    bool broken = false;     // set by the reader: the IDE broke the protocol
    bool reader_ended = false;
    // Since when the stream has been closing while the reader still runs.
    std::optional<std::chrono::steady_clock::time_point> closing_since;

    // A closing handshake that the IDE has left unanswered for too long.
    bool closing_stalled() {
        if (ws.is_open() || reader_ended) {
            closing_since.reset();
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (!closing_since) closing_since = now;
        return now - *closing_since >= kCloseLimit;
    }
    std::shared_ptr<asio::steady_timer> wakeup;  // the socket task's wait for work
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

// A reply that breaks the WebSocket protocol (a text frame that is not
// UTF-8, a bad frame, a message beyond the limit), as opposed to a close or
// a broken stream.
std::optional<std::string> broken_by(const error_code& ec) {
    if (ec == websocket::condition::protocol_violation || ec == websocket::error::message_too_big)
        return "Antwort der IDE verletzt das WebSocket-Protokoll: " + ec.message();
    // A closing handshake that ran out of time.
    if (ec == beast::error::timeout) return std::string("Die IDE hat den Abbau der Verbindung nicht beantwortet");
    return std::nullopt;
}

asio::awaitable<void> read_ide_replies(std::shared_ptr<Connection> conn, std::shared_ptr<IdeConnector> connector,
                                       std::uint64_t generation) {
    struct Ended {
        Connection& c;
        ~Ended() { c.reader_ended = true; }
    } ended{*conn};
    for (;;) {
        beast::flat_buffer buffer;
        error_code ec;
        co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (conn->cancelled) co_return;
        if (auto broken = ec ? broken_by(ec) : std::nullopt) {
            // Nothing more comes through this connection: it ends, and its
            // pending calls lose their replies at once.
            record(*connector, generation, false, std::optional<std::string>(*broken));
            conn->broken = true;
            if (conn->wakeup) conn->wakeup->cancel();
            co_return;
        }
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
            reply->send(err(*response->error));
        else
            reply->send(response->result.value_or(Json(nullptr)));
    }
}

// GCC 12 pairs the coroutine frame's sized delete with the global new and
// warns; Asio allocates and frees the frame with its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

    // Woken after every push, when the last sender goes and when the reader
    // finds the connection broken; the wake-up is posted to this task's
    // strand, so it cannot slip in between the check of the queue and the
    // start of the wait.
    auto wakeup = std::make_shared<asio::steady_timer>(executor);
    conn->wakeup = wakeup;
    std::weak_ptr<asio::steady_timer> weak = wakeup;

    asio::co_spawn(executor, read_ide_replies(conn, connector, generation), asio::detached);

    queue->set_waker([weak, executor] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });

    std::weak_ptr<Connection> weak_conn = conn;
    const std::string unanswered = "Die IDE hat den Abbau der Verbindung nicht beantwortet";
    asio::steady_timer pause(executor);
    for (;;) {
        if (conn->broken) break;
        if (conn->closing_stalled()) {
            record(*connector, generation, false, std::optional<std::string>(unanswered));
            break;
        }
        auto taken = queue->take();
        if (taken.closed) break;
        if (!taken.request) {
            // While the reader runs, look now and then for a closing
            // handshake that never ends.
            if (conn->reader_ended)
                wakeup->expires_at(asio::steady_timer::time_point::max());
            else
                wakeup->expires_after(kClosePoll);
            error_code ignored;
            co_await wakeup->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        IdeRequest request = std::move(*taken.request);
        // A caller that has stopped waiting is not asked for any more.
        if (request.reply->abandoned()) continue;
        // A write would wait for a closing handshake to end: give it its
        // time, then end the connection; the request is lost with it.
        while (!conn->ws.is_open() && !conn->reader_ended && !conn->closing_stalled()) {
            pause.expires_after(std::chrono::milliseconds(10));
            error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (conn->broken) break;
        if (conn->closing_stalled()) {
            record(*connector, generation, false, std::optional<std::string>(unanswered));
            break;
        }
        std::string id = new_uuid();
        std::string frame = request_frame(id, request.command, request.args);
        conn->pending.insert(id, request.reply);
        // A caller that stops waiting takes its entry with it.
        request.reply->on_give_up([weak_conn, id] {
            if (auto c = weak_conn.lock()) c->pending.remove(id);
        });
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
    conn->wakeup.reset();
    conn->cancelled = true;
    beast::get_lowest_layer(conn->ws).close();
    // Before the pending replies can go: a caller told "IDE-Antwort
    // verloren" must find the queue without a receiver.
    queue->drop_receiver();
}
#pragma GCC diagnostic pop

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

void watch_reply(std::weak_ptr<ReplySlot> slot, std::shared_ptr<ReplyWaiter> waiter,
                 std::chrono::milliseconds timeout) {
    auto timer = std::make_shared<asio::steady_timer>(network(), timeout);
    timer->async_wait([timer, slot = std::move(slot), waiter = std::move(waiter)](const error_code&) {
        if (!waiter->settle(err("IDE-Timeout (10s)"))) return;
        if (auto s = slot.lock()) s->give_up();
    });
}

void start_ide_socket(std::shared_ptr<IdeConnector> connector, std::shared_ptr<RequestQueue> queue,
                      std::uint16_t port, std::uint64_t generation, IdeTimings timings) {
    asio::co_spawn(asio::make_strand(network()),
                   run_ide_socket(std::move(connector), std::move(queue), port, generation, timings), asio::detached);
}

}  // namespace pallwick::ide
