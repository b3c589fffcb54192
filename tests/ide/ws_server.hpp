#pragma once
// A WebSocket server for the IDE tests on 127.0.0.1 with a port chosen by
// the system. Each connection runs on its own thread; what the server does
// with a request is the test's script, which may answer, stay silent, send
// frames of any kind or close the connection. Every text frame received is
// kept, and so is the way each connection ended.
#include <pallwick/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallwick::testing {

class WsServer {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    struct Session {
        Stream& ws;
        void text(const std::string& frame) {
            ws.text(true);
            ws.write(boost::asio::buffer(frame));
        }
        void binary(const std::string& frame) {
            ws.binary(true);
            ws.write(boost::asio::buffer(frame));
        }
        // The closing handshake; returns once the client has answered it.
        void close() {
            closed = true;
            boost::beast::error_code ec;
            ws.close(boost::beast::websocket::close_code::normal, ec);
            boost::beast::flat_buffer drain;
            while (!ec) ws.read(drain, ec);
        }
        bool closed = false;
    };

    // Called with "" once the connection is open, then with each request
    // frame as text; a script that closes the session sets `closed`.
    using Script = std::function<void(Session&, const std::string& frame)>;

    // With `handshake` false the server accepts TCP connections and never
    // answers them.
    explicit WsServer(Script script, bool handshake = true)
        : script_(std::move(script)), handshake_(handshake) {
        namespace net = boost::asio;
        acceptor_.open(net::ip::tcp::v4());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind({net::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~WsServer() {
        boost::system::error_code ec;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto* s : sockets_) {
                s->shutdown(boost::asio::socket_base::shutdown_both, ec);
            }
        }
        // Wake accept() with one last connection; it sees `stopping_`.
        {
            boost::asio::ip::tcp::socket poke(io_);
            poke.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
            accept_thread_.join();
        }
        acceptor_.close(ec);
        for (auto& t : sessions_) t.join();
    }

    std::uint16_t port() const { return port_; }

    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    // Waits until `n` connections have ended and returns how each ended:
    // "close-frame" when the client sent a close frame, else "tcp".
    std::vector<std::string> wait_for_ends(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_.size() >= n; });
        return ends_;
    }

    std::size_t wait_for_frames(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_.size() >= n; });
        return frames_.size();
    }

private:
    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io_);
            acceptor_.accept(*socket, ec);
            std::lock_guard lock(mutex_);
            if (ec || stopping_) return;
            sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(std::unique_ptr<boost::asio::ip::tcp::socket> socket) {
        namespace ws = boost::beast::websocket;
        Stream stream(std::move(*socket));
        auto* raw = &stream.next_layer();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            sockets_.push_back(raw);
        }
        struct Unregister {
            WsServer* self;
            boost::asio::ip::tcp::socket* raw;
            ~Unregister() {
                std::lock_guard lock(self->mutex_);
                std::erase(self->sockets_, raw);
            }
        } unregister{this, raw};
        boost::beast::error_code ec;
        if (!handshake_) {
            // Hold the connection without a word until the server goes.
            char byte;
            while (!ec) raw->read_some(boost::asio::buffer(&byte, 1), ec);
            return;
        }
        stream.accept(ec);
        if (ec) return;
        Session session{stream};
        // The script hears of the opened connection as an empty frame.
        script_(session, "");
        if (session.closed) {
            std::lock_guard lock(mutex_);
            ends_.push_back("server-closed");
            cv_.notify_all();
            return;
        }
        for (;;) {
            boost::beast::flat_buffer buffer;
            stream.read(buffer, ec);
            if (ec) {
                std::lock_guard lock(mutex_);
                ends_.push_back(ec == ws::error::closed ? "close-frame" : "tcp");
                cv_.notify_all();
                break;
            }
            std::string frame = boost::beast::buffers_to_string(buffer.data());
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
                cv_.notify_all();
            }
            script_(session, frame);
            if (session.closed) {
                std::lock_guard lock(mutex_);
                ends_.push_back("server-closed");
                cv_.notify_all();
                break;
            }
        }
    }

    Script script_;
    bool handshake_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<boost::asio::ip::tcp::socket*> sockets_;
    std::vector<std::thread> sessions_;
    std::vector<std::string> frames_;
    std::vector<std::string> ends_;
};

// The "id" of a request frame.
inline std::string id_of(const std::string& frame) { return Json::parse(frame).at("id").get<std::string>(); }

}  // namespace pallwick::testing
