/*
 * Runs a WebDriver driver as a child process on a free loopback port, opens one session in it and
 * turns later calls into blocking HTTP requests whose JSON replies are unwrapped to their "value".
 * start() has to succeed first, because it fills in the port, the session id and the process ids
 * that the other methods read. Page and window calls build a body and pass it through command(),
 * which makes the URL, to request(), which does the transfer and sorts out errors. Teardown goes
 * session, program, driver. TempHome is independent of this and supplies a throwaway folder tree
 * with the variables that point to it.
 */
#include "e2e/webdriver.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <thread>

extern char** environ;

namespace pallwick::e2e {

// --- TempHome ---

Result<TempHome> TempHome::create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pallwick-e2e-XXXXXX").string();
    // mkdtemp replaces the six X in the string's own buffer, so from here on `pattern` is the path
    // of the new folder.
    if (!mkdtemp(pattern.data())) return err(std::string("mkdtemp: ") + std::strerror(errno));
    // `home` owns the folder from this point, so the error return below also removes it.
    TempHome home{std::filesystem::path(pattern)};
    std::error_code ec;
    for (const char* sub : {".local/share", ".cache", ".config"})
        std::filesystem::create_directories(home.path_ / sub, ec);
    if (ec) return err("cannot prepare " + home.path_.string() + ": " + ec.message());
    return home;
}

// A moved-from path has no guaranteed content, so it is emptied by hand: the destructor takes an
// empty path to mean "owns nothing". Otherwise the old object could delete the folder under its
// new owner.
TempHome::TempHome(TempHome&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempHome::~TempHome() {
    if (path_.empty()) return;
    std::error_code ec;
    // With the error code a failed removal is ignored instead of thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
    return {{"HOME", path_.string()},
            {"XDG_DATA_HOME", data_dir().string()},
            {"XDG_CACHE_HOME", cache_dir().string()},
            {"XDG_CONFIG_HOME", (path_ / ".config").string()}};
}

// --- HTTP ---

namespace {

// libcurl may hand over one reply in several pieces, so each is appended. Returning a number other
// than the bytes received would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Binds to port 0, which lets the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the driver can bind the same number.
Result<int> free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    if (port <= 0) return err("no free local port");
    return port;
}

// waitpid answers 0 only while the child still runs. Once it has ended, this very call reaps it,
// so after a false answer the pid must not be signalled or waited for again.
bool process_alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// For a process that is not our child: gone, or a zombie waiting for its parent.
bool foreign_process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no such file, and neither has pid -1, so the destructor can pass
    // program_pid_ without checking it.
    if (!std::getline(stat, line)) return false;
    // The line reads "pid (name) state ...", and the name may itself hold blanks and brackets. For
    // "812 (a) b) S 1" the last bracket is the one before " S", so two characters on is the state.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Lists only children started by the parent's main thread. If there is none, or the list cannot be
// read, nothing is extracted and the result stays -1.
pid_t first_child(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Gives the process 50 times 100 ms, about 5 seconds, to end after SIGTERM before it is killed
    // and reaped.
    for (int i = 0; i < 50; ++i) {
        // Non-zero covers both a child just reaped and -1 for one that can no longer be waited
        // for; neither needs a SIGKILL.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Fails in three stages: the transfer itself, a reply that is not a JSON object, and an HTTP
// status of 400 or more. A reply without "value" succeeds with a null result. The body is sent for
// POST only.
Result<Json> WebDriver::request(std::string_view method, const std::string& url, const Json& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return err("curl_easy_init failed");
    std::string answer;
    std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request_timeout_s_);
    // Keeps libcurl from using signals for its time-outs inside the test process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (method == "POST") {
        // The protocol wants a JSON object with every POST, so a null body goes out as an empty
        // one.
        if (payload.empty()) payload = "{}";
        // libcurl keeps this pointer without copying the text, so `payload` must stay alive and
        // unchanged until the transfer is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Both are freed before `rc` is examined, so the failure return leaks neither.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return err(std::string(method) + " " + url + ": " + curl_easy_strerror(rc));

    Json reply = Json::parse(answer, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return err("not a WebDriver reply: " + answer);
    Json value = reply.value("value", Json());
    // A script's own result may hold "error" too; only the status tells.
    if (status >= 400) {
        if (!value.is_object() || !value.contains("error") || !value["error"].is_string())
            return err("HTTP " + std::to_string(status) + ": " + answer);
        // The error code comes first, then the message: "no such window" with message "gone" gives
        // "no such window: gone". end_session() relies on that order.
        std::string text = value["error"].get<std::string>();
        if (value.contains("message") && value["message"].is_string() && !value["message"].get<std::string>().empty())
            text += ": " + value["message"].get<std::string>();
        return err(text);
    }
    return value;
}

Result<Json> WebDriver::command(std::string_view method, std::string_view path, const Json& body) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_);
    bool absolute = path == "/status" || path == "/session";
    if (!absolute) url += "/session/" + session_;
    url += path;
    return request(method, url, body);
}

Result<std::unique_ptr<WebDriver>> WebDriver::start(Options options) {
    // Initialised once per process, at the first start; later starts reuse the remembered outcome.
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) return err("curl_global_init failed");
    if (options.binary.empty()) return err("no program to drive");

    std::unique_ptr<WebDriver> wd(new WebDriver());
    auto port = free_port();
    if (!port.ok()) return std::move(port).take_error();
    wd->port_ = *port;

    // The driver's environment is ours with the options' variables on top;
    // the program it starts inherits it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers go into the strings of `env_strings`, so that vector has to be complete
    // first: growing it could move them.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string driver = options.driver.string();
    std::string port_arg = "--port=" + std::to_string(wd->port_);
    std::vector<char*> argv{driver.data(), port_arg.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, driver.c_str(), nullptr, nullptr, argv.data(), envp.data());
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) return err("cannot start " + driver + ": " + std::strerror(rc));
    wd->driver_pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.startup_timeout_ms);
    for (;;) {
        // Until the driver listens, this request fails with a refused connection, which counts as
        // "not ready yet" and not as an error.
        auto status = wd->command("GET", "/status");
        if (status.ok() && status->value("ready", false)) break;
        if (!process_alive(pid)) {
            // process_alive() has already reaped the child, so the pid is dropped to keep the
            // destructor from signalling a number that may belong to another process by then.
            wd->driver_pid_ = -1;
            return err(driver + " ended before it was ready");
        }
        if (std::chrono::steady_clock::now() > deadline) return err(driver + " did not get ready in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    Json browser = {{"binary", options.binary.string()}, {"args", options.args}};
    // "alwaysMatch" makes the driver refuse the session if it cannot honour the options, where it
    // could otherwise pass over them.
    Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}};
    auto session = wd->command("POST", "/session", caps);
    if (!session.ok()) return err("new session: " + session.error());
    wd->session_ = session->value("sessionId", "");
    if (wd->session_.empty()) return err("new session: no session id in " + session->dump());
    // Looked up only now because the driver starts the program while it handles the new session.
    wd->program_pid_ = first_child(wd->driver_pid_);
    return wd;
}

WebDriver::~WebDriver() {
    (void)end_session();
    // Ending the session closes the main window; a program that keeps
    // another window open would outlive the test and hold its output open.
    for (int i = 0; i < 50 && foreign_process_alive(program_pid_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The program is the driver's child, not ours, so it can be killed here but not waited for.
    if (foreign_process_alive(program_pid_)) ::kill(program_pid_, SIGKILL);
    stop_process(driver_pid_);
}

Result<void> WebDriver::end_session() {
    if (session_.empty()) return ok();
    // Closing the session closes the program's last window; the driver may
    // answer with an error about that window, which is no failure here.
    auto r = command("DELETE", "");
    // Cleared before the outcome is judged, so the session is ended at most once and a second
    // call, such as the destructor's, returns ok without a request.
    session_.clear();
    // rfind with position 0 tests the beginning of the text only.
    if (!r.ok() && r.error().rfind("no such window", 0) != 0) return std::move(r).take_error();
    return ok();
}

Result<Json> WebDriver::execute(std::string_view script, const Json& args) {
    return command("POST", "/execute/sync", {{"script", std::string(script)}, {"args", args}});
}

Result<Json> WebDriver::execute_async(std::string_view script, const Json& args) {
    return command("POST", "/execute/async", {{"script", std::string(script)}, {"args", args}});
}

Result<void> WebDriver::navigate(std::string_view url) {
    auto r = command("POST", "/url", {{"url", std::string(url)}});
    if (!r.ok()) return std::move(r).take_error();
    return ok();
}

Result<std::string> WebDriver::current_url() {
    auto r = command("GET", "/url");
    if (!r.ok()) return std::move(r).take_error();
    if (!r->is_string()) return err("url: not a text");
    return r->get<std::string>();
}

Result<std::string> WebDriver::title() {
    auto r = command("GET", "/title");
    if (!r.ok()) return std::move(r).take_error();
    if (!r->is_string()) return err("title: not a text");
    return r->get<std::string>();
}

namespace {
// Passes an error through untouched; a field missing from the reply becomes 0.
Result<Rect> read_rect(Result<Json> r) {
    if (!r.ok()) return std::move(r).take_error();
    return Rect{r->value("x", 0), r->value("y", 0), r->value("width", 0), r->value("height", 0)};
}
}  // namespace

Result<Rect> WebDriver::window_rect() { return read_rect(command("GET", "/window/rect")); }

Result<Rect> WebDriver::set_window_size(int width, int height) {
    return read_rect(command("POST", "/window/rect", {{"width", width}, {"height", height}}));
}

// Only the values given are sent. Once the driver has accepted them, the HTTP limit follows the
// script limit: 200000 ms gives 200 + 30 = 230 s, while 60000 ms gives 90 and is raised to 120 s.
Result<void> WebDriver::set_timeouts(std::optional<int> script_ms, std::optional<int> page_load_ms) {
    Json body = Json::object();
    if (script_ms) body["script"] = *script_ms;
    if (page_load_ms) body["pageLoad"] = *page_load_ms;
    auto r = command("POST", "/timeouts", body);
    if (!r.ok()) return std::move(r).take_error();
    // A script may now run this long; its request waits for it and a little
    // more, never less than before.
    if (script_ms) request_timeout_s_ = std::max(120L, static_cast<long>(*script_ms) / 1000 + 30);
    return ok();
}

}  // namespace pallwick::e2e
