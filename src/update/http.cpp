#include "update/http.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

namespace pallwick::update::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const Handlers* handlers = nullptr;
    CURL* curl = nullptr;
    bool responded = false;
    bool stopped = false;  // the response handler wanted no body
    std::optional<std::string> sink_error;

    // Called before the first piece, or after the end for an empty body.
    bool respond() {
        if (responded) return !stopped;
        responded = true;
        Response r;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            r.length = static_cast<std::uint64_t>(length);
        if (handlers->on_response && !handlers->on_response(r)) stopped = true;
        return !stopped;
    }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->respond()) return CURL_WRITEFUNC_ERROR;
    if (t->handlers->on_piece) {
        if (auto e = t->handlers->on_piece(std::string_view(data, n))) {
            t->sink_error = std::move(e);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return n;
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
    for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));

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
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(c);
    if (t.sink_error) return Error{Failure::Sink, *t.sink_error};
    if (t.stopped) return std::nullopt;
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
        // A transfer that broke after the head had arrived is a body failure.
        // A refused redirect or a broken handshake is no response at all.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        bool head_in = t.responded || rc == CURLE_PARTIAL_FILE || (status >= 200 && status <= 299);
        if (!head_in) return Error{Failure::NoResponse, text};
        if (!t.respond()) return std::nullopt;
        return Error{Failure::Transfer, text};
    }
    t.respond();
    return std::nullopt;
}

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
