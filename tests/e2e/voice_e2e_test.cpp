// Speech in the real window: the engine's test microphone (turned on only
// under WebDriver) records into the chat's dictation, the recording goes
// through the real transcribe_audio to a stub recogniser named by
// WHISPER_CPP_PATH, and its text lands in the input box; the "Sprache" tab
// shows what the stubs offer.
#include "e2e/program_fixture.hpp"

#include <sys/stat.h>

using namespace pallwick;
using namespace pallwick::e2e;
namespace fs = std::filesystem;

namespace {

const char* kScenario = R"({"start": [{"emit": "ready"}], "on": {}})";

constexpr const char* kShown = R"JS(
const q = (s) => document.querySelector(s);
const text = (e) => (e ? e.textContent.replace(/\s+/g, ' ').trim() : null);
const mic = q('.chat-panel .mic');
return {
  version: text(q('.titlebar .badge.version')),
  input: q('.chat-panel .input-row textarea')?.value ?? null,
  inputDisabled: q('.chat-panel .input-row textarea')?.disabled ?? null,
  micTitle: mic?.title ?? null,
  recording: mic?.classList.contains('recording') ?? false,
  level: parseFloat(q('.chat-panel .mic .level')?.style.height || '0'),
  line: text(q('.chat-panel .transcript-line')),
  system: Array.from(document.querySelectorAll('.chat-panel .message.system .body')).map(text),
  badges: Array.from(document.querySelectorAll('.voice-panel .badge')).map(text),
  start: text(q('.voice-panel .main')),
  voiceError: text(q('.voice-panel .error')),
};
)JS";

// The recogniser stub: "--help" succeeds; a run records its arguments, the
// file it was given and that file's folder mode, and says one sentence.
constexpr const char* kWhisperStub = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
[ "$1" = "--help" ] && exit 0
printf '%s\n' "$@" > "$here/whisper.args.tmp"
for last; do :; done
cp "$last" "$here/whisper.input"
stat -c %a "$(dirname "$last")" > "$here/whisper.folder"
mv "$here/whisper.args.tmp" "$here/whisper.args"
echo " Hallo aus dem Mikrofon. "
)SH";

constexpr const char* kPiperStub = "#!/bin/sh\n[ \"$1\" = \"--help\" ] && exit 1\ncat > /dev/null\nprintf 'abcd'\n";

std::uint32_t le32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

class VoiceE2E : public ProgramE2E {
protected:
    VoiceE2E() : ProgramE2E(kScenario, kShown) {}

    void SetUp() override {
        // The program inherits the test's environment through the driver.
        for (const char* name : {"WHISPER_CPP_PATH", "WHISPER_MODEL", "PIPER_TTS_PATH", "PIPER_MODEL"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        install(stubs() / "whisper-cli", kWhisperStub);
        install(stubs() / "piper", kPiperStub);
        std::ofstream(stubs() / "ggml-base.bin") << "ggml";
        std::ofstream(stubs() / "de_DE-morvid-high.onnx") << "onnx";
        setenv("WHISPER_CPP_PATH", (stubs() / "whisper-cli").c_str(), 1);
        setenv("WHISPER_MODEL", (stubs() / "ggml-base.bin").c_str(), 1);
        setenv("PIPER_TTS_PATH", (stubs() / "piper").c_str(), 1);
        setenv("PIPER_MODEL", (stubs() / "de_DE-morvid-high.onnx").c_str(), 1);

        ProgramE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(shows([](const Json& s) { return s["version"].is_string(); })) << shown().dump();
    }

    void TearDown() override {
        ProgramE2E::TearDown();
        for (const auto& [name, v] : saved_) {
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    fs::path stubs() const { return dir_ / "stubs"; }

    void install(const fs::path& path, const char* script) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << script;
        ::chmod(path.c_str(), 0755);
    }

    // A click as the user makes it (a real input event, so the audio graph
    // may start), on the first element the selector finds.
    void click(const std::string& css) {
        auto el = wd_->command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        ASSERT_TRUE(el.ok()) << css << ": " << el.error();
        auto r = wd_->command("POST", "/element/" + el->begin().value().get<std::string>() + "/click", Json::object());
        ASSERT_TRUE(r.ok()) << css << ": " << r.error();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(VoiceE2E, DictationAppendsTheTranscriptToTheInput) {
    auto set = wd_->execute(R"JS(
const t = document.querySelector('.chat-panel .input-row textarea');
t.value = 'Bitte prüfe';
t.dispatchEvent(new Event('input', { bubbles: true }));
return t.value;
)JS");
    ASSERT_TRUE(set.ok() && *set == "Bitte prüfe") << (set.ok() ? set->dump() : set.error());

    click(".chat-panel .mic");
    // Recording, with sound from the test microphone reaching the level meter.
    ASSERT_TRUE(shows([](const Json& s) {
        return !s["system"].empty() || (s["recording"] == true && s["level"].get<double>() > 0);
    })) << shown().dump();
    Json during = shown();
    ASSERT_TRUE(during["system"].empty()) << during.dump();
    EXPECT_EQ(during["micTitle"], "Aufnahme stoppen");
    EXPECT_EQ(during["inputDisabled"], true);

    // Stopped by the user unless the silence watch was quicker: the look and
    // the click happen in one piece of page script, so they cannot straddle
    // the silence stop (and never start a second recording).
    auto stopped = wd_->execute(R"JS(
const b = document.querySelector('.chat-panel .mic.recording');
if (b) b.click();
return true;
)JS");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    ASSERT_TRUE(shows([](const Json& s) { return s["input"] == "Bitte prüfe Hallo aus dem Mikrofon."; }))
        << shown().dump();
    Json after = shown();
    EXPECT_EQ(after["micTitle"], "Spracheingabe starten");
    EXPECT_EQ(after["inputDisabled"], false);
    EXPECT_TRUE(after["line"].is_null()) << after.dump();

    // What the recogniser got: the German arguments and a 16 kHz mono WAV
    // with sound in it, from a private folder.
    std::istringstream args(slurp(stubs() / "whisper.args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(args, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "--model");
    EXPECT_EQ(lines[1], (stubs() / "ggml-base.bin").string());
    EXPECT_EQ(lines[3], "de");
    EXPECT_EQ(fs::path(lines[8]).filename(), "claude-voice-input.wav");
    EXPECT_EQ(slurp(stubs() / "whisper.folder"), "700\n");
    const std::string wav = slurp(stubs() / "whisper.input");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    const std::size_t fmt = wav.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(le32(wav, fmt + 12), 16000u);
    EXPECT_EQ(static_cast<unsigned char>(wav[fmt + 10]), 1);  // mono
    const std::size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_GT(le32(wav, data + 4), 1600u) << "less than 50 ms of sound";
}

TEST_F(VoiceE2E, TheVoiceTabShowsWhatTheStubsOffer) {
    click(".pane.right .tab[data-tab='voice']");
    ASSERT_TRUE(shows([](const Json& s) { return s["start"].is_string(); })) << shown().dump();
    Json s = shown();
    EXPECT_EQ(s["badges"], Json::array({"Whisper ✓", "Piper ✓"}));
    EXPECT_EQ(s["start"], "🎙️ Gespräch starten");
    EXPECT_TRUE(s["voiceError"].is_null()) << s.dump();
}

}  // namespace
