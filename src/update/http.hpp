#pragma once
// HTTPS GET for the self-update, streamed, over libcurl with OpenSSL. Only
// https is spoken, also across redirects; TLS is always verified; the
// credentials never follow a redirect to another host.
#include <pallwick/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::update::http {

struct Request {
    std::string url;
    std::string user;
    std::string token;  // sent as HTTP Basic authentication with `user`
    std::vector<std::string> headers;  // "Name: value"
    // Trusted in place of the system's authorities; tests only.
    std::optional<std::filesystem::path> ca_file;
    // Until the connection and its TLS handshake are up.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // A transfer that moves no byte for this long fails, before or after the
    // response's head.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
};

struct Response {
    long status = 0;
    std::optional<std::uint64_t> length;  // Content-Length when announced
};

// What went wrong, so that each caller can word it as its Part says.
enum class Failure {
    NoResponse,  // not sent, connection, TLS, no answer
    Transfer,    // the body broke off after the response arrived
    Sink,        // the caller's own handler refused a piece
};

struct Error {
    Failure kind;
    std::string text;  // the client's (or the handler's) own text
    bool stalled = false;  // ended by the stall limit
};

struct Handlers {
    // Once, when the final response's head is in. Returning false stops the
    // transfer without a failure (the status alone was what mattered).
    std::function<bool(const Response&)> on_response;
    // For each piece of the body in the order and sizes it arrives; an error
    // text stops the transfer as a Sink failure.
    std::function<std::optional<std::string>(std::string_view)> on_piece;
};

// Runs the request to its end. The response handler is called exactly once
// when any response arrived (also for an empty body).
std::optional<Error> get(const Request& request, const Handlers& handlers);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

}  // namespace pallwick::update::http
