#pragma once
// The update commands on a headless shell against the local registry, with
// the installation's variables cleared and a private lock file.
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"
#include "update/commands.hpp"
#include "update/digest.hpp"
#include "update/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pallwick::testing {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Looks like a program to the installation's checks.
inline std::string elf(const std::string& tail) { return std::string("\x7f" "ELF", 4) + tail; }

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"APPIMAGE", "PALLWICK_NIX_WRAPPER", "PALLWICK_BIN"}) unsetenv(v);
        registry_.configure();
        std::filesystem::create_directories(cache_);
        update::Options o;
        o.lock_path = lock_;
        o.remove_lock = [this] {
            ++lock_removals_;
            std::error_code ec;
            std::filesystem::remove(lock_, ec);
        };
        o.ca_file = registry_.ca_file();
        o.limits = limits_;
        o.restart_into = [this](Host&, const std::filesystem::path& program) { restarted_into_.push_back(program); };
        update::register_update_commands(table_, std::move(o));
    }

    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return table_.call(app_, name, args);
    }

    // Downloads `bytes` as a verified update and answers its path.
    std::filesystem::path downloaded(const std::string& name, const std::string& bytes) {
        registry_.serve(name, bytes);
        auto r = call("download_update",
                      {{"downloadUrl", registry_.url(name)}, {"expectedSha256", update::sha256_hex(bytes)}});
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? std::filesystem::path(r->get<std::string>()) : std::filesystem::path();
    }

    std::vector<shell::RecordedEvent> events(const std::string& name) const {
        std::vector<shell::RecordedEvent> out;
        for (auto& e : app_.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    // The transfers' limits; a fixture that tests them shortens them in its
    // constructor.
    update::Limits limits_;
    LocalRegistry registry_;
    TempDir dir_;
    std::filesystem::path cache_ = dir_.path() / "cache/de.pallwick.app";
    std::filesystem::path lock_ = dir_.path() / "pallwick.lock";
    int lock_removals_ = 0;
    std::vector<std::filesystem::path> restarted_into_;
    shell::HeadlessApp app_{dir_.path() / "data", cache_};
    CommandTable table_;
};

}  // namespace pallwick::testing
