#pragma once
// The stand-in model service (tests/standin/model-service.mjs) run by node
// for a native test: started on a free loopback port, scripted and read over
// HTTP, and ended with the test. The real agent program talks to it when the
// program runs with `agent_env()`.
//
//   auto s = ModelStandIn::start(MODEL_STANDIN_JS);
//   (*s)->add_steps(Json::array({{{"text", "Hallo"}}}));
//   env = (*s)->agent_env(config_dir);
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace pallwick::e2e {

class ModelStandIn {
public:
    static Result<std::unique_ptr<ModelStandIn>> start(const std::filesystem::path& script) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string node = "node";
        std::string path = script.string();
        std::string quiet = "--quiet";
        char* argv[] = {node.data(), path.data(), quiet.data(), nullptr};
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            return err(std::string("node: ") + std::strerror(rc));
        }
        std::unique_ptr<ModelStandIn> s(new ModelStandIn(pid, in[1], out[0]));
        // Its first line names the address it listens on.
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return err("the stand-in did not start: " + line);
            pollfd p{s->out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(s->out_, buf, sizeof buf);
            if (n <= 0) return err("the stand-in ended: " + line);
            line.append(buf, static_cast<std::size_t>(n));
        }
        line.resize(line.find('\n'));
        constexpr std::string_view kPrefix = "listening ";
        if (!line.starts_with(kPrefix)) return err("the stand-in said: " + line);
        s->url_ = line.substr(kPrefix.size());
        return s;
    }

    ~ModelStandIn() {
        // Its input closing ends it; a stand-in that does not go is ended.
        ::close(in_);
        ::close(out_);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ModelStandIn(const ModelStandIn&) = delete;
    ModelStandIn& operator=(const ModelStandIn&) = delete;

    const std::string& url() const { return url_; }

    // What the agent program needs to talk to the stand-in and to nothing
    // else: the address, a dummy key, no credentials of the user's, its own
    // configuration folder, and none of its traffic beyond the conversation.
    std::map<std::string, std::string> agent_env(const std::filesystem::path& config_dir) const {
        return {{"ANTHROPIC_BASE_URL", url_},
                {"ANTHROPIC_API_KEY", "dummy"},
                {"ANTHROPIC_AUTH_TOKEN", ""},
                {"CLAUDE_CODE_OAUTH_TOKEN", ""},
                {"CLAUDE_CONFIG_DIR", config_dir.string()},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"DISABLE_AUTOUPDATER", "1"},
                {"DISABLE_TELEMETRY", "1"}};
    }

    // Appends steps to the script (see model-service.mjs for their form).
    Result<void> add_steps(const Json& steps) {
        auto r = http("POST", "/standin/steps", steps.dump());
        if (!r.ok()) return std::move(r).take_error();
        return {};
    }
    // Lets a held answer go on.
    Result<void> release() {
        auto r = http("POST", "/standin/release", "{}");
        if (!r.ok()) return std::move(r).take_error();
        return {};
    }
    // Every request received so far, as the stand-in recorded it.
    Result<Json> requests() { return http("GET", "/standin/requests", ""); }
    // The conversation requests only (those that took a step of the script).
    Json turns() {
        Json out = Json::array();
        auto all = requests();
        if (!all.ok() || !all->is_array()) return out;
        for (const Json& r : *all)
            if (r.contains("step")) out.push_back(r);
        return out;
    }

private:
    ModelStandIn(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

    static std::size_t collect(char* data, std::size_t size, std::size_t n, void* into) {
        static_cast<std::string*>(into)->append(data, size * n);
        return size * n;
    }

    Result<Json> http(const char* method, const std::string& path, const std::string& body) {
        CURL* curl = curl_easy_init();
        if (!curl) return err("curl_easy_init failed");
        std::string answer;
        std::string url = url_ + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (std::string_view(method) != "GET") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return err(url + ": " + curl_easy_strerror(rc));
        if (status != 200) return err(url + ": HTTP " + std::to_string(status) + " " + answer);
        Json reply = Json::parse(answer, nullptr, false);
        if (reply.is_discarded()) return err(url + ": not JSON: " + answer);
        return reply;
    }

    pid_t pid_;
    int in_;
    int out_;
    std::string url_;
};

}  // namespace pallwick::e2e
