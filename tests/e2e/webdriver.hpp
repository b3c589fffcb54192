#pragma once
// A small W3C WebDriver client for driving the real program through
// WebKitWebDriver: the driver starts our binary as its "browser", and the
// session talks to the main window's web view.
//
//   auto home = TempHome::create();
//   auto wd = WebDriver::start({.binary = PALLWICK_BINARY, .env = home->env()});
//   auto title = (*wd)->execute("return document.title");
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::e2e {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A private home folder (HOME, XDG data, cache and config under it) so that
// a test never touches the real user's files; removed on destruction.
class TempHome {
public:
    static Result<TempHome> create();
    TempHome(TempHome&& other) noexcept;
    TempHome& operator=(TempHome&&) = delete;
    ~TempHome();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data_dir() const { return path_ / ".local/share"; }
    std::filesystem::path cache_dir() const { return path_ / ".cache"; }
    // HOME and the XDG variables for the program's environment.
    std::map<std::string, std::string> env() const;

private:
    explicit TempHome(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

class WebDriver {
public:
    struct Options {
        std::filesystem::path binary{};         // the program the driver starts
        std::vector<std::string> args{};        // its arguments
        std::map<std::string, std::string> env{};  // added to the driver's (and so the program's) environment
        std::filesystem::path driver = "WebKitWebDriver";
        int startup_timeout_ms = 30000;
    };

    // Starts the driver on a free local port and opens a session.
    static Result<std::unique_ptr<WebDriver>> start(Options options);
    ~WebDriver();  // ends the session (which closes the program) and the driver
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Runs a function body in the page; `arguments` holds `args`.
    Result<Json> execute(std::string_view script, const Json& args = Json::array());
    // The same, finished when the script calls its last argument with a value.
    Result<Json> execute_async(std::string_view script, const Json& args = Json::array());

    Result<void> navigate(std::string_view url);
    Result<std::string> current_url();
    Result<std::string> title();
    Result<Rect> window_rect();
    // Asks for a size; answers the size the window took.
    Result<Rect> set_window_size(int width, int height);
    // Time-outs in milliseconds; an absent one stays as it is.
    Result<void> set_timeouts(std::optional<int> script_ms, std::optional<int> page_load_ms);
    // Ends the session now; the destructor then only stops the driver.
    Result<void> end_session();

    // Any command: method, path below the session ("/url") or absolute
    // ("/status"), body. Answers the "value" of the reply or the driver's error.
    Result<Json> command(std::string_view method, std::string_view path, const Json& body = nullptr);

    pid_t driver_pid() const { return driver_pid_; }
    // The program the driver started for the session, or -1.
    pid_t program_pid() const { return program_pid_; }
    const std::string& session_id() const { return session_; }

private:
    WebDriver() = default;
    Result<Json> request(std::string_view method, const std::string& url, const Json& body);

    pid_t driver_pid_ = -1;
    pid_t program_pid_ = -1;
    int port_ = 0;
    std::string session_;
    // How long one request may take: longer than the longest script the
    // session allows, so that a long script ends by its own timeout.
    long request_timeout_s_ = 120;
};

}  // namespace pallwick::e2e
