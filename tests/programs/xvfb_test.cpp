// The virtual display and screenshots with the real Xvfb and the real
// screenshot tools, and with stand-ins on a search path of the test's own
// where a failure must be shown.
#include "lib/process.hpp"
#include "programs/commands.hpp"
#include "programs/xvfb.hpp"
#include "programs/child.hpp"
#include "shell/headless_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

using namespace pallwick;
using namespace pallwick::programs;
using namespace std::chrono_literals;
using pallwick::testing::OwnPath;
using pallwick::testing::read_file;
using pallwick::testing::TempDir;

namespace {

// Drives the commands that start, query, stop and photograph a virtual display, with real servers
// and tools in some tests and stub scripts in others. Results are checked from outside the
// commands as well: /proc tells whether a server lives, is a zombie or is gone, and the lock file
// and socket under /tmp tell whether it serves its display. Servers end on their own time, so such
// checks poll with wait_until. The fixture points TMPDIR at a folder of its own, where leftover
// picture files can be seen, and kills at the end what start_display started.
std::string base64_decode(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        // Padding ends the data; bits left over at this point are fill and are dropped.
        if (c == '=') break;
        auto i = alphabet.find(c);
        if (i == std::string::npos) throw std::runtime_error("not Base64");
        v = (v << 6) | static_cast<unsigned>(i);
        bits += 6;
        // A byte is ready once 8 bits have gathered. For "Zg==", Z is 25 and g is 38, so v is 25 *
        // 64 + 38 = 1638 with 12 bits; shifting out the 4 spare ones gives 102, the letter f.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The process's state letter from /proc ('Z' for a zombie), or 0 when the
// process is gone (reaped).
char process_state(std::uint32_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "12 (Xvfb) S 1". The name in parentheses may itself contain blanks and
    // parentheses, so only the last ")" is a sure mark, and the state stands two characters after
    // it.
    auto close = stat.rfind(')');
    // For a process that is gone the file cannot be read, the text is empty and the result is 0.
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Looks first and sleeps afterwards, so a condition that already holds costs no time. done may be
// called many times and has to allow that.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> cmdline(std::uint32_t pid) {
    // The kernel ends each argument with a NUL byte, so an argument is added at its NUL and empty
    // ones are kept. The list is empty when the process is gone.
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

class Xvfb : public ::testing::Test {
protected:
    Xvfb() {
        register_programs_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
        // The optional keeps "not set" apart from "set to an empty text", so the destructor can
        // restore either.
        if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
        // tmp itself was created before this line, under the old folder. A TempDir made in a test
        // body, including the one inside OwnPath, is created inside tmp.
        setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    ~Xvfb() override {
        for (auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (old_tmpdir)
            setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    Result<Json> call(const std::string& command, const Json& args = Json::object()) {
        return app.invoke(command, args);
    }
    // Puts success and failure into one string, so a single comparison covers both and a mismatch
    // prints the error text.
    static std::string text_of(const Result<Json>& r) { return r.ok() ? r->dump() : "error: " + r.error(); }

    // Starts a display through xvfb_start on a number no one uses. A number
    // that another test took first fails the start; then the next number is
    // tried.
    Json start_display(const Json& extra = Json::object()) {
        // Starts at an even number from 400 to 998 that depends on the process id: 1234 gives 34
        // and so 468. Test programs running side by side thus tend to start apart. Being static,
        // the counter goes on from test to test and does not hand out a number twice.
        static int next = 400 + static_cast<int>(getpid() % 300) * 2;
        for (int tries = 0; tries < 40; ++tries) {
            int n = next++;
            // A lock file or a socket means that the number is in use, or was left behind, so it
            // is skipped without a try.
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            Json args = extra;
            args["displayNum"] = n;
            auto r = call("xvfb_start", args);
            if (!r.ok()) {
                // An exit status means that the server ended at once, as it does when another took
                // the number after the check above. Any other error would not go away with the
                // next number and ends the test.
                if (r.error().starts_with("Xvfb-Start fehlgeschlagen: exit status: ")) continue;
                throw std::runtime_error(r.error());
            }
            std::uint32_t pid = (*r)["pid"];
            // Noted at once, so the destructor ends the server even if the test stops early.
            started.push_back(pid);
            return *r;
        }
        throw std::runtime_error("no free display");
    }

    // Whether the server is ours and serves its display now.
    static bool serving(std::uint32_t pid, int n) {
        char st = process_state(pid);
        // The lock file holds the server's process id, which tells our server from another one on
        // the same display.
        return st != 'Z' && st != 0 &&
               read_file("/tmp/.X" + std::to_string(n) + "-lock").find(std::to_string(pid)) != std::string::npos &&
               std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
    }

    TempDir tmp;
    std::optional<std::string> old_tmpdir;
    shell::HeadlessApp app;
    CommandTable table;
    std::vector<std::uint32_t> started;
};

}  // namespace

TEST_F(Xvfb, BeforeAnyStartNothingRunsAndStopSendsNoSignal) {
    const std::string idle = R"({"running":false,"display_num":1,"pid":null,"resolution":"1920x1080x24"})";
    EXPECT_EQ(text_of(call("xvfb_status")), idle);
    OwnPath path;
    // A stub that would leave a log if the stop ran the kill program.
    path.stub("kill", "echo \"$@\" > '" + (tmp / "kill.log").string() + "'");
    EXPECT_EQ(text_of(call("xvfb_stop")), idle);
    EXPECT_FALSE(std::filesystem::exists(tmp / "kill.log"));
}

TEST_F(Xvfb, StartRunsTheServerWithItsArgumentsAndStopEndsAndReapsIt) {
    Json s = start_display();
    int n = s["display_num"];
    std::uint32_t pid = s["pid"];
    EXPECT_EQ(s.dump(), Json({{"running", true}, {"display_num", n}, {"pid", pid}, {"resolution", "1920x1080x24"}})
                            .dump());
    // The resolution is passed as one argument, directly after the screen number.
    EXPECT_EQ(cmdline(pid), (std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "1920x1080x24"}));
    EXPECT_TRUE(serving(pid, n)) << "running is reported once the server serves";
    EXPECT_EQ(text_of(call("xvfb_status")), s.dump());

    auto shot = call("xvfb_screenshot", {{"displayNum", n}});
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_EQ(base64_decode(*shot).substr(0, 8), kPngSignature);
    // Pictures are written to the folder TMPDIR names, which is tmp here, and nothing else was put
    // there in this test.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the picture file is deleted";

    // A stop clears only running and pid; the number and the resolution stay those of the last
    // start.
    EXPECT_EQ(text_of(call("xvfb_stop")),
              Json({{"running", false}, {"display_num", n}, {"pid", nullptr}, {"resolution", "1920x1080x24"}}).dump());
    // A zombie would still have a state letter, so 0 means that the server ended and was also
    // waited for.
    EXPECT_TRUE(wait_until([&] { return process_state(pid) == 0; })) << "ended and reaped, no zombie";
}

TEST_F(Xvfb, ASecondStartForgetsTheFirstServerWhichProgramExitEnds) {
    // Different resolutions make it visible which of the two servers a result describes.
    Json first = start_display({{"resolution", "640x480x16"}});
    Json second = start_display({{"resolution", "800x600x8"}});
    std::uint32_t p1 = first["pid"], p2 = second["pid"];
    EXPECT_EQ(text_of(call("xvfb_status")), second.dump());
    EXPECT_EQ(cmdline(p2).back(), "800x600x8");

    (void)call("xvfb_stop");
    EXPECT_TRUE(wait_until([&] { return process_state(p2) == 0; }));
    // Read after p2 is gone, so the stop has had its effect and p1 was not part of it.
    char st = process_state(p1);
    EXPECT_TRUE(st != 0 && st != 'Z') << "the stop concerned only the second server";

    stop_started_servers();
    // Each round calls a command before it looks at p1, and it passes only when p1 has left /proc,
    // not while it is still a zombie.
    EXPECT_TRUE(wait_until([&] {
        (void)call("xvfb_status");
        return process_state(p1) == 0;
    })) << "program exit ended the forgotten server, which leaves no zombie";
}

// The status follows the server: one that ends by itself reads as stopped
// and is reaped, and a stop afterwards has nothing to signal.
TEST_F(Xvfb, AServerThatEndsByItselfReadsAsStopped) {
    Json s = start_display();
    int n = s["display_num"];
    std::uint32_t pid = s["pid"];
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The signal went past xvfb_stop, so only the status command can notice the end here.
    ASSERT_TRUE(wait_until([&] { return call("xvfb_status")->at("running") == false; }));
    EXPECT_EQ(text_of(call("xvfb_status")),
              Json({{"running", false}, {"display_num", n}, {"pid", nullptr}, {"resolution", "1920x1080x24"}}).dump());
    // No waiting is needed here: the status that reported the server as stopped has to have reaped
    // it already.
    EXPECT_EQ(process_state(pid), 0) << "reaped";
    EXPECT_EQ(call("xvfb_stop")->at("pid"), nullptr);
}

// A second server on a display in use ends at once; the start fails with
// its exit status and the first server stays the one recorded, stopped by
// stop.
TEST_F(Xvfb, ASecondStartOnADisplayInUseFailsAndTheFirstStaysRecorded) {
    Json first = start_display();
    int n = first["display_num"];
    std::uint32_t p1 = first["pid"];
    EXPECT_TRUE(serving(p1, n));

    // The other resolution would show in the status below if the failed start had overwritten the
    // record.
    auto second = call("xvfb_start", {{"displayNum", n}, {"resolution", "640x480x16"}});
    ASSERT_FALSE(second.ok()) << second->dump();
    EXPECT_TRUE(second.error().starts_with("Xvfb-Start fehlgeschlagen: exit status: ")) << second.error();
    EXPECT_EQ(text_of(call("xvfb_status")), first.dump());
    EXPECT_TRUE(serving(p1, n));

    (void)call("xvfb_stop");
    EXPECT_TRUE(wait_until([&] { return process_state(p1) == 0; })) << "the first server ended";
    // The lock file is waited for separately, so that the display number is free again and not
    // just its process gone.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"); }));
}

// A program that ends, or that never serves the display, is no started
// server; one that hangs is ended after 5 s.
TEST_F(Xvfb, AServerThatEndsOrNeverServesFailsTheStart) {
    OwnPath path;
    // The start looks the program up with which, so it has to be on the replaced search path too.
    path.link("which");
    path.stub("Xvfb", "exit 3");
    EXPECT_EQ(text_of(call("xvfb_start", {{"displayNum", 9}})), "error: Xvfb-Start fehlgeschlagen: exit status: 3");

    const auto pid_file = tmp / "xvfb.pid";
    path.link("sleep");
    // $$ is the shell's process id and exec keeps it, so the file names the very process that
    // sleeps. sleep had to be linked because the search path holds nothing else.
    path.stub("Xvfb", "echo $$ > '" + pid_file.string() + "'; exec sleep 60");
    EXPECT_EQ(text_of(call("xvfb_start", {{"displayNum", 9}})),
              "error: Xvfb-Start fehlgeschlagen: Display :9 nimmt nach 5 s keine Verbindungen an");
    auto hung = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
    // The failed start must not leave the hanging program behind.
    EXPECT_TRUE(wait_until([&] { return process_state(hung) == 0; })) << "ended and reaped";
    EXPECT_EQ(call("xvfb_status")->at("running"), false);
}

TEST_F(Xvfb, AResolutionOtherThanDigitsIsRefusedBeforeAnythingStarts) {
    OwnPath path;
    path.link("which");
    // Leaves a file if it is ever started, which is checked after the refusals.
    path.stub("Xvfb", "echo started > '" + (tmp / "xvfb.log").string() + "'");
    // Among these are a part too few and one too many, an option, a blank with an option behind
    // it, a capital X, and full-width digits, which count as digits in Unicode but are refused
    // here.
    for (const std::string bad : {"", "1920", "1920x", "x1080", "1920x1080x24x8", "-help", "1920x1080 -ac", "axb",
                                  "1920X1080", "１９２０x1080"}) {
        auto r = call("xvfb_start", {{"displayNum", 7}, {"resolution", bad}});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().rfind("Ungültige Auflösung: \"" + bad + "\"", 0), 0u) << r.error();
    }
    // A megabyte is quoted by its first 100 characters only.
    auto huge = call("xvfb_start", {{"resolution", std::string(1'000'000, 'y')}});
    // One million characters go in, and the message quotes 100 of them followed by an ellipsis.
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().rfind("Ungültige Auflösung: \"" + std::string(100, 'y') + "…\". Erwartet", 0), 0u)
        << huge.error().substr(0, 300);
    EXPECT_FALSE(std::filesystem::exists(tmp / "xvfb.log"));
    EXPECT_EQ(call("xvfb_status")->at("running"), false);
    // 65536 is one above the largest 16-bit number, and the resolution on the next line is a
    // number instead of a string.
    EXPECT_FALSE(call("xvfb_start", {{"displayNum", 65536}}).ok());
    EXPECT_FALSE(call("xvfb_start", {{"resolution", 1920}}).ok());
}

TEST_F(Xvfb, MissingOrUnstartableXvfbFailsWithItsText) {
    OwnPath path;
    path.link("which");
    EXPECT_EQ(text_of(call("xvfb_start")), "error: Xvfb nicht installiert. Auf NixOS: nixpkgs.xorg.xvfb");
    // Found by which but not executable by the system.
    path.stub("Xvfb", "");
    // Overwriting the stub keeps its execute permission, so it is still found but cannot run. The
    // literal is in two pieces because the E would otherwise be read as part of the hex escape.
    std::ofstream(path.dir() / "Xvfb", std::ios::trunc) << "\x7f" "ELF garbage";
    auto r = call("xvfb_start");
    ASSERT_FALSE(r.ok());
    // Only the prefix is fixed; what follows is left open.
    EXPECT_EQ(r.error().rfind("Xvfb-Start fehlgeschlagen: ", 0), 0u) << r.error();
    EXPECT_EQ(call("xvfb_status")->at("running"), false) << "a failed start leaves the record";
}

TEST_F(Xvfb, ScreenshotToolsAreTriedInOrderWithTheirArguments) {
    Json s = start_display();
    int n = s["display_num"];
    const std::string display = ":" + std::to_string(n);
    auto log = (tmp / "tools.log").string();
    // Stand-ins that note their arguments and display and then fail in their
    // own way, so every tool is tried.
    OwnPath path;
    path.link("which");
    // ">>" appends, so the log also shows the order of the tools. Status 0 without a picture file
    // has to count as a failure, or the next tool would not be tried.
    path.stub("scrot", "echo \"scrot $DISPLAY $*\" >> '" + log + "'; echo 'kein bild' >&2; exit 0");
    path.stub("import", "echo \"import $DISPLAY $*\" >> '" + log + "'; exit 3");
    // Kills itself, so the message must name a signal instead of an exit status.
    path.stub("ffmpeg", "echo \"ffmpeg $DISPLAY $*\" >> '" + log + "'; echo 'x11grab: kaputt' >&2; kill -9 $$");
    auto r = call("xvfb_screenshot", {{"displayNum", n}});
    ASSERT_FALSE(r.ok());
    // Only the last tool's error is told; "kein bild" from scrot does not appear.
    EXPECT_EQ(r.error(),
              "Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\n"
              "Letzter Fehler: ffmpeg Exit signal: 9 (SIGKILL): x11grab: kaputt\n");
    std::string lines = read_file(log);
    std::smatch m;
    // Takes the file name from scrot's line, so the check of the whole log can demand the same
    // file from all three tools.
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("scrot " + display + " -q 80 (\\S+)\n"))) << lines;
    std::string file = m[1];
    // The name ends in a random (version 4) UUID: groups of 8, 4, 4, 4 and 12 hex digits, the
    // third starting with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(file, std::regex(tmp.path().string() +
                                                  "/claude-xvfb-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                  "[0-9a-f]{12}\\.png")))
        << file;
    EXPECT_EQ(lines, "scrot " + display + " -q 80 " + file + "\nimport " + display + " -window root " + file +
                         "\nffmpeg " + display + " -f x11grab -i " + display + " -frames:v 1 -y " + file + "\n");

    // One file per screenshot.
    (void)call("xvfb_screenshot", {{"displayNum", n}});
    // Cuts off the lines of the first screenshot, so the old file name could only come from the
    // second.
    std::string again = read_file(log).substr(lines.size());
    EXPECT_EQ(again.find(file), std::string::npos);
}

TEST_F(Xvfb, ScreenshotFallbackMessagesFollowTheLastTool) {
    const std::string prefix = "Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: ";
    struct Case {
        std::vector<std::string> stubs;  // "name:body"
        std::string last;
    };
    // ffmpeg is tried last, so when it is missing that is the message, even after scrot ran and
    // complained. "Exit exit status" is the exact wording: "Exit " is followed by the text of the
    // status.
    const std::vector<Case> cases = {
        {{}, "'ffmpeg' nicht installiert"},
        {{"scrot:echo 'scrot sagt nein' >&2; exit 0"}, "'ffmpeg' nicht installiert"},
        {{"ffmpeg:echo 'kein Bild' >&2; exit 0"}, "ffmpeg Exit exit status: 0: kein Bild\n"},
        {{"ffmpeg:printf 'bad \\377 byte' >&2; exit 1"}, "ffmpeg Exit exit status: 1: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no stub from an earlier one can be found.
        OwnPath path;
        path.link("which");
        // Splits at the first colon only, so a body may contain colons of its own.
        for (const auto& s : c.stubs) path.stub(s.substr(0, s.find(':')), s.substr(s.find(':') + 1));
        auto r = call("xvfb_screenshot");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), prefix + c.last);
    }
    // A tool found by which that the system cannot start.
    OwnPath path;
    path.link("which");
    path.stub("ffmpeg", "");
    std::ofstream(path.dir() / "ffmpeg", std::ios::trunc) << "\x7f" "ELF garbage";
    auto r = call("xvfb_screenshot");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(prefix + "ffmpeg Fehler: ", 0), 0u) << r.error();
}

TEST_F(Xvfb, EachRealToolTakesTheScreenshotWhenTheOnesBeforeItAreMissing) {
    Json s = start_display();
    int n = s["display_num"];
    for (const std::string tool : {"scrot", "import", "ffmpeg"}) {
        OwnPath path;
        path.link("which");
        // One tool at a time is on the search path, so a picture can only come from that one.
        path.link(tool);
        auto r = call("xvfb_screenshot", {{"displayNum", n}});
        ASSERT_TRUE(r.ok()) << tool << ": " << r.error();
        EXPECT_EQ(base64_decode(*r).substr(0, 8), kPngSignature) << tool;
    }
    // The folders of OwnPath lay inside tmp as well, but each was removed at the end of its round,
    // so anything left would be a picture file.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ProgramsText, ExitStatusAndBase64) {
    // These are raw statuses as waitpid gives them: the exit code sits in the second byte, so 1 <<
    // 8 is exit code 1.
    EXPECT_EQ(process::exit_status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(process::exit_status_text(0), "exit status: 0");
    EXPECT_EQ(process::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    // The low seven bits hold the signal and 0x80 is the flag for a core dump: 11 | 128 is 139.
    EXPECT_EQ(process::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    // A process ended by a signal has no exit code, which is told as -1.
    EXPECT_EQ(process::exit_code(SIGKILL), -1);
    EXPECT_EQ(process::exit_code(2 << 8), 2);
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    // The length is given because the last byte is NUL, where a plain literal would end. The bits
    // split into 63, 63, 56 and 0, which are "/", "/", "4" and "A".
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}
