/*
 * Holds a small HTTPS server for the length of a test. The constructor makes the certificate,
 * starts the server and waits for the line that names its port, so the URLs are usable once the
 * object exists. Test and server then talk through files in one temporary folder: routes.json
 * carries the answers in, requests.log carries the received requests back, and small marker files
 * let held responses go on. configure puts the matching URL and credentials into this process's
 * environment. The destructor stops the server.
 */
#pragma once
// The local HTTPS registry of the update tests: a certificate made here with
// the openssl program, the node server of registry_server.js, and the
// environment that points the program at it.
#include "lib/temp_dir.hpp"

#include <pallwick/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace pallwick::testing {

// Answers the exit code, or -1 when the program could not be spawned or was ended by a signal.
// argv needs at least the program name, as args[0] is what is looked up on the search path.
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LocalRegistry {
public:
    static constexpr const char* kOwner = "team";
    static constexpr const char* kUser = "builder";
    static constexpr const char* kToken = "s3cr3t-token";

    LocalRegistry() {
        // A certificate for both names, so that a redirect to the other
        // name still passes TLS and only the credentials rule decides.
        if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key().string(), "-out",
                         ca_file().string()}) != 0)
            throw std::runtime_error("openssl could not make the test certificate");
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> argv{"node", REGISTRY_SERVER_JS, dir_.path().string(), ca_file().string(),
                                      key().string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end must go before the read loop; held open here, it would keep read
        // from reporting the end when the server dies without a line.
        close(out[1]);
        if (rc != 0) throw std::runtime_error("node could not be started");
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // Also catches the empty line of a server that ended early. "PORT 43121" passes, and the
        // five characters of the prefix are cut off to leave 43121.
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the registry did not start: " + line);
        port_ = std::stoi(line.substr(5));
    }

    ~LocalRegistry() {
        // kill with the initial -1 would signal every process the user may reach, hence the guard.
        // The wait collects the child before dir_ is destroyed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    LocalRegistry(const LocalRegistry&) = delete;
    LocalRegistry& operator=(const LocalRegistry&) = delete;

    std::filesystem::path ca_file() const { return dir_.path() / "cert.pem"; }
    std::filesystem::path key() const { return dir_.path() / "key.pem"; }
    int port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string folder_path(const std::string& package = "pallwick") const {
        return std::string("/api/packages/") + kOwner + "/generic/" + package + "/latest/";
    }
    std::string url(const std::string& file) const { return base() + folder_path() + file; }

    // Sets what the registry answers for one file of the release folder
    // (or, with a leading "/", for any path).
    void route(const std::string& file, Json spec) {
        // The whole table stays in routes_, so a new call keeps earlier routes and replaces one of
        // the same path.
        routes_[file.rfind('/', 0) == 0 ? file : folder_path() + file] = std::move(spec);
        auto tmp = dir_.path() / "routes.json.tmp";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the rename, which swaps it in whole; a reader sees the old table or the new one.
        std::ofstream(tmp) << routes_.dump();
        std::filesystem::rename(tmp, dir_.path() / "routes.json");
    }
    void serve(const std::string& file, const std::string& body, Json extra = Json::object()) {
        extra["base64"] = base64(body);
        route(file, std::move(extra));
    }

    // Lets responses held with this "releaseFile" go on.
    void release(const std::string& name) const { std::ofstream(dir_.path() / name) << "go"; }

    // Each request the registry received, oldest first.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        // Before the first request there may be no log; the result is then empty.
        std::ifstream in(dir_.path() / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    // Points the program's environment at this registry.
    void configure(bool with_token = true) const {
        setenv("PALLWICK_UPDATE_URL", base().c_str(), 1);
        setenv("PALLWICK_UPDATE_OWNER", kOwner, 1);
        // Cleared so that a value from the developer's shell cannot reach the program under test.
        unsetenv("PALLWICK_UPDATE_PACKAGE");
        setenv("PALLWICK_UPDATE_USER", kUser, 1);
        if (with_token)
            setenv("PALLWICK_UPDATE_TOKEN", kToken, 1);
        else
            unsetenv("PALLWICK_UPDATE_TOKEN");
        unsetenv("PALLWICK_UPDATE_TOKEN_FILE");
    }

    static std::string base64(const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        for (; i + 2 < in.size(); i += 3) {
            // Through unsigned char, since a negative char would spill ones into the higher bits.
            // "Hal" makes 0x48616C, whose six-bit groups 18, 6, 5 and 44 give "SGFs".
            unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
        }
        if (i + 1 == in.size()) {
            unsigned v = (unsigned char)in[i] << 16;
            out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
        } else if (i + 2 == in.size()) {
            unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
        }
        return out;
    }

private:
    TempDir dir_;
    Json routes_ = Json::object();
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace pallwick::testing
