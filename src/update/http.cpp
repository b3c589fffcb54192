/*
 * Runs one blocking HTTPS GET through libcurl and hands the response to the caller's handlers as
 * it arrives; it also words status codes, sizes and durations for messages. get keeps a Transfer
 * on its stack and gives it to both curl callbacks: on_write announces the head through respond
 * and forwards each piece, while on_progress watches for a stall. A stop from either callback
 * reaches get as an ordinary curl error, so the flags left in Transfer tell it the real reason.
 * The handlers run on the calling thread, before get returns.
 */
#include "update/http.hpp"

#include "update/limits.hpp"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace pallwick::update::http {

namespace {

void global_init() {
    static std::once_flag once;
    // libcurl wants its global setup done before any handle is used; call_once makes simultaneous
    // first callers wait until it is finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, shared by get and the curl callbacks. It only borrows the handlers and the
// curl handle, so both must outlive the transfer.
struct Transfer {
    const Handlers* handlers = nullptr;
    CURL* curl = nullptr;
    bool responded = false;
    bool stopped = false;  // the response handler wanted no body
    std::optional<std::string> sink_error;
    // The stall watch: when a byte last moved, in either direction.
    std::chrono::milliseconds stall_limit{};
    // No real byte count is negative, so the first progress call counts as movement and restarts
    // the clock even when nothing has been transferred yet.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool stalled = false;

    // Called before the first piece, or after the end for an empty body.
    bool respond() {
        // Later calls repeat the first answer without calling the handler again, which lets
        // on_write call this for each piece. curl does not deliver the bodies of redirects it
        // follows, so the code read at the first piece is that of the final response.
        if (responded) return !stopped;
        responded = true;
        Response r;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        curl_off_t length = -1;
        // curl reports -1 when no length was announced; length then stays empty, which keeps it
        // apart from an announced 0.
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            r.length = static_cast<std::uint64_t>(length);
        if (handlers->on_response && !handlers->on_response(r)) stopped = true;
        return !stopped;
    }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Both exits with CURL_WRITEFUNC_ERROR look the same to curl. get tells them apart by stopped,
    // which counts as success, and sink_error, which counts as a failure.
    if (!t->respond()) return CURL_WRITEFUNC_ERROR;
    if (t->handlers->on_piece) {
        if (auto e = t->handlers->on_piece(std::string_view(data, n))) {
            t->sink_error = std::move(e);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return n;
}

// Called by the client at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // The sum covers both directions, so sending the request counts as movement too. With a limit
    // of 30 s and the last byte noticed at 12 s, calls before 42 s return 0 and the first one from
    // 42 s on ends the transfer.
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move < t->stall_limit) return 0;
    t->stalled = true;
    return 1;  // ends the transfer
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<Error> get(const Request& request, const Handlers& handlers) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error{Failure::NoResponse, "HTTP-Client konnte nicht erstellt werden"};
    CURL* c = curl.get();
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append returns the head of the list, so ownership is released into the call and
    // taken back from its result. The text is copied into the list.
    for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));

    // Starts out empty so that get can tell whether curl wrote a detailed message; if not, the
    // general text for the result code is used.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handlers = &handlers;
    t.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Credentials stay with the host they were meant for.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.token.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // Neither a silent server nor a stalled body may hold the calling thread.
    t.stall_limit = request.stall_limit;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    // Progress calls are off by default; without this line on_progress would never run and the
    // stall limit would have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // These two come before the look at rc, because a refused piece and an unwanted body both end
    // curl with a write error.
    if (t.sink_error) return Error{Failure::Sink, *t.sink_error};
    if (t.stopped) return std::nullopt;
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (t.stalled)
        text = "Zeitüberschreitung: " + duration_text(request.stall_limit) + " lang kamen keine Daten";
    if (rc != CURLE_OK) {
        // A transfer that broke after the head had arrived is a body failure.
        // A refused redirect or a broken handshake is no response at all.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // The head may be in although no body piece has arrived, so responded alone is not enough.
        // A 200 that stalls right after its head counts as a Transfer failure by its status; a 302
        // to a refused protocol leaves 302 and no piece, so it is NoResponse.
        bool head_in = t.responded || rc == CURLE_PARTIAL_FILE || (status >= 200 && status <= 299);
        if (!head_in) return Error{Failure::NoResponse, text, t.stalled};
        // Announces the head if no piece did so before. When the handler wants no body, the broken
        // body does not matter and the call ends without an error.
        if (!t.respond()) return std::nullopt;
        return Error{Failure::Transfer, text, t.stalled};
    }
    // For an empty body on_write never ran, so the handler is called here; otherwise this changes
    // nothing.
    t.respond();
    return std::nullopt;
}

}  // namespace pallwick::update::http

namespace pallwick::update {

std::string size_text(std::uint64_t bytes) {
    static const char* units[] = {"GiB", "MiB", "KiB"};
    // Tries the largest unit first, with shifts of 30, 20 and 10, and takes only exact multiples
    // so that nothing is rounded. 1 GiB gives "1 GiB", one and a half give "1536 MiB", and 1500
    // falls through to "1500 Bytes", as does 0.
    for (int i = 0; i < 3; ++i) {
        std::uint64_t unit = std::uint64_t{1} << (10 * (3 - i));
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + units[i];
    }
    return std::to_string(bytes) + " Bytes";
}

std::string duration_text(std::chrono::milliseconds d) {
    // Whole seconds are shortened and anything else keeps its exact value: 30000 gives "30 s",
    // 1500 gives "1500 ms".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace pallwick::update

namespace pallwick::update::http {

std::string status_text(long code) {
    static const std::map<long, const char*> reasons = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    auto it = reasons.find(code);
    return std::to_string(code) + " " + (it == reasons.end() ? "<unknown status code>" : it->second);
}

}  // namespace pallwick::update::http
