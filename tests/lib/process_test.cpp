// Child programs: streams, input and both outputs at once, the environment
// and working folder, exit status texts, and a time limit that ends the
// child's whole process group.
#include "lib/process.hpp"
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pallwick::process {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Whether the process is gone or a zombie: one that was killed is reaped by
// whoever inherited it, a moment later or never.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, ExitStatusAndItsText) {
    struct Case {
        std::string script;
        bool ok;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"exit 0", true, 0, "exit status: 0"},
        {"exit 3", false, 3, "exit status: 3"},
        {"kill -9 $$", false, -1, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", false, -1, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        auto r = run(sh(c.script), {});
        ASSERT_EQ(r.failure, process::Run::Failure::None) << c.script << ": " << r.error;
        EXPECT_EQ(r.exited_ok(), c.ok) << c.script;
        EXPECT_EQ(exit_code(r.wait_status), c.code) << c.script;
        EXPECT_EQ(exit_status_text(r.wait_status), c.text) << c.script;
    }
    EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Process, BothOutputsAreReadTogetherSoNeitherPipeStallsTheChild) {
    // Each output is far larger than a pipe holds, and the error output is
    // written first: a reader that waited for the standard output's end
    // first would wait forever.
    constexpr int kBytes = 4 << 20;
    const std::string n = std::to_string(kBytes);
    auto r = run(sh("yes fehler | head -c " + n + " >&2; yes ausgabe | head -c " + n),
                {.out = Stream::Pipe, .err = Stream::Pipe});
    ASSERT_EQ(r.failure, process::Run::Failure::None) << r.error;
    EXPECT_TRUE(r.exited_ok());
    ASSERT_EQ(r.out.size(), std::size_t(kBytes));
    ASSERT_EQ(r.err.size(), std::size_t(kBytes));
    EXPECT_EQ(r.out.substr(0, 16), "ausgabe\nausgabe\n");
    EXPECT_EQ(r.err.substr(0, 14), "fehler\nfehler\n");
}

TEST(Process, InputIsWrittenWhileTheOutputIsRead) {
    // cat answers as it reads: input written whole before any output is
    // read would fill both pipes and stall both sides.
    std::string input;
    for (int i = 0; input.size() < (4u << 20); ++i) input += "Zeile " + std::to_string(i) + " äöü\n";
    auto r = run({"cat"}, {.in = Stream::Pipe, .out = Stream::Pipe, .err = Stream::Pipe, .input = input});
    ASSERT_EQ(r.failure, process::Run::Failure::None) << r.error;
    EXPECT_TRUE(r.exited_ok());
    EXPECT_TRUE(r.out == input) << r.out.size() << " of " << input.size() << " bytes";
    EXPECT_EQ(r.err, "");
}

TEST(Process, StreamsThatAreNotPipes) {
    // An empty input ends at once; a null input too.
    for (Stream in : {Stream::Pipe, Stream::Null}) {
        auto r = run({"cat"}, {.in = in, .out = Stream::Pipe});
        ASSERT_EQ(r.failure, process::Run::Failure::None) << r.error;
        EXPECT_TRUE(r.exited_ok());
        EXPECT_EQ(r.out, "");
    }
    // Outputs not asked for are not collected.
    auto quiet = run(sh("echo aus; echo fehler >&2"), {});
    ASSERT_EQ(quiet.failure, process::Run::Failure::None) << quiet.error;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

TEST(Process, AChildThatDoesNotReadItsInputGivesAWriteErrorNotSigpipe) {
    // More than a pipe holds, so the write must meet the closed pipe. This
    // test process does not ignore SIGPIPE: a signal would end it.
    const std::string input(1 << 20, 'x');
    auto r = run({"true"}, {.in = Stream::Pipe, .out = Stream::Pipe, .input = input});
    EXPECT_EQ(r.failure, process::Run::Failure::Write);
    EXPECT_EQ(r.error, "Broken pipe");
    // The child was waited for all the same.
    EXPECT_TRUE(r.exited_ok()) << exit_status_text(r.wait_status);
}

TEST(Process, TheChildGetsTheDefaultActionForSigpipeBack) {
    // The program ignores SIGPIPE, and an ignored signal stays ignored
    // across exec: a child whose reader has gone would never learn it.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    auto child = spawn({"yes"}, {.out = Stream::Pipe});
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(child.ok()) << child.error();
    child->stdout_read = UniqueFd();
    auto status = wait(child->pid);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(exit_status_text(*status), "signal: 13 (SIGPIPE)");
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
    TempDir dir;
    ::setenv("PW_TEST_WEG", "geheim", 1);
    ::setenv("PW_TEST_NEU", "alt", 1);
    ::setenv("PW_TEST_BLEIBT", "da", 1);
    auto r = run(sh("pwd; echo \"$PW_TEST_WEG|${PW_TEST_WEG-fehlt}|$PW_TEST_NEU|$PW_TEST_BLEIBT\"; "
                   "env | grep -c '^PW_TEST_NEU='"),
                {.out = Stream::Pipe,
                 .workdir = dir.path(),
                 .env = {.remove = {"PW_TEST_WEG"}, .set = {{"PW_TEST_NEU", "neu"}}}});
    for (const char* name : {"PW_TEST_WEG", "PW_TEST_NEU", "PW_TEST_BLEIBT"}) ::unsetenv(name);
    ASSERT_EQ(r.failure, process::Run::Failure::None) << r.error;
    // The replaced variable is there once, with its new value.
    EXPECT_EQ(r.out, dir.path().string() + "\n|fehlt|neu|da\n1\n");
}

TEST(Process, AMissingProgramFailsToStartWithTheSystemsText) {
    auto r = run({"pallwick-gibt-es-nicht"}, {.out = Stream::Pipe, .time_limit = 10s});
    EXPECT_EQ(r.failure, process::Run::Failure::Start);
    EXPECT_EQ(r.error, "No such file or directory");
    auto child = spawn({"/nirgends/pallwick"}, {});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory");
    auto nothing = spawn({}, {});
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), "Kein Programm zum Starten angegeben");
}

TEST(Process, ATimeLimitEndsTheWholeProcessGroup) {
    // The shell leaves a child behind that keeps the output open: the run
    // lasts until the limit, which ends that child with it.
    auto r = run(sh("sleep 120 & echo $!"), {.out = Stream::Pipe, .err = Stream::Pipe, .time_limit = 2s});
    EXPECT_EQ(r.failure, process::Run::Failure::TimedOut);
    EXPECT_EQ(r.error, "Zeitlimit von 2 s überschritten");
    // What came before the limit is kept; the shell itself had ended.
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(r.exited_ok()) << exit_status_text(r.wait_status);
    const pid_t left = std::stoi(r.out);
    for (int i = 0; i < 1000 && !dead(left); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dead(left)) << "the shell's child " << left << " outlived the limit";
    if (!dead(left)) ::kill(left, SIGKILL);
}

TEST(Process, ATimeLimitKillsAChildThatRunsOn) {
    auto r = run({"sleep", "120"}, {.time_limit = 300ms});
    EXPECT_EQ(r.failure, process::Run::Failure::TimedOut);
    EXPECT_EQ(r.error, "Zeitlimit von 300 ms überschritten");
    EXPECT_EQ(exit_status_text(r.wait_status), "signal: 9 (SIGKILL)");
}

TEST(Process, WithinTheLimitARunEndsWithItsChild) {
    // With no pipe to watch, the child's end alone ends the run.
    auto quiet = run({"true"}, {.time_limit = 120s});
    EXPECT_EQ(quiet.failure, process::Run::Failure::None) << quiet.error;
    EXPECT_TRUE(quiet.exited_ok());
    auto r = run(sh("cat; echo fertig >&2"), {.in = Stream::Pipe, .out = Stream::Pipe, .err = Stream::Pipe,
                                              .input = "hallo\n", .time_limit = 120s});
    EXPECT_EQ(r.failure, process::Run::Failure::None) << r.error;
    EXPECT_EQ(r.out, "hallo\n");
    EXPECT_EQ(r.err, "fertig\n");
}

TEST(Process, EndedTellsWithoutWaiting) {
    auto child = spawn({"sleep", "120"}, {});
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(ended(child->pid), std::nullopt);
    ::kill(child->pid, SIGTERM);
    std::optional<int> status;
    while (!(status = ended(child->pid))) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exit_status_text(*status), "signal: 15 (SIGTERM)");
    // Reaped: asked again, it is gone all the same.
    EXPECT_EQ(ended(child->pid), 0);
}

}  // namespace
}  // namespace pallwick::process
