// The speech commands as the page calls them: real ffmpeg on a recording the
// test makes, stub recognition and synthesis programs (named through
// WHISPER_CPP_PATH and PIPER_TTS_PATH) that record their arguments and input.
#include "lib/base64.hpp"
#include "lib/commands.hpp"
#include "lib/process.hpp"
#include "lib/temp_dir.hpp"
#include "shell/headless_app.hpp"
#include "voice/commands.hpp"
#include "voice/speech.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace pallwick;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a check against its contents fails without an
// exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the parent folders first, so tests can name nested paths directly. An existing file is
// replaced.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The newline at the end opens no further line: "a\nb\n" gives two entries, and an empty string
// gives none.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Reads a number stored least significant byte first by starting at the highest byte, at + 3. The
// bytes 80 3E 00 00 give 0x3E80, which is 16000. The caller makes sure that four bytes are there.
std::uint32_t le32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The unsigned char casts keep bytes from 0x80 up from turning negative before they are joined. 22
// 56 gives 0x5622, or 22050.
std::uint16_t le16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Saves the variables the commands read and puts them back afterwards.
class Environment {
public:
    // An unset variable is stored as nullopt, apart from one set to an empty string, because the
    // commands can treat the two differently. PATH and TMPDIR are in the list since the tests
    // replace them.
    Environment() {
        for (const char* name :
             {"TMPDIR", "PATH", "WHISPER_CPP_PATH", "WHISPER_MODEL", "PIPER_TTS_PATH", "PIPER_MODEL", "OPENAI_API_KEY"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~Environment() {
        for (const auto& [name, v] : saved_) {
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A recognition stub: "--help" ends with help.status; otherwise it records
// its arguments, a copy of the file it was given, the mode and contents of
// that file's folder, prints whisper.out and whisper.err and ends with
// whisper.status.
constexpr const char* kWhisperStub = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
if [ "$1" = "--help" ]; then exit "$(cat "$here/help.status" 2>/dev/null || echo 0)"; fi
printf '%s\n' "$@" > "$here/whisper.args"
for last; do :; done
cp "$last" "$here/whisper.input"
stat -c %a "$(dirname "$last")" > "$here/whisper.folder"
ls "$(dirname "$last")" > "$here/whisper.files"
cat "$here/whisper.out" 2>/dev/null
cat "$here/whisper.err" >&2 2>/dev/null
exit "$(cat "$here/whisper.status" 2>/dev/null || echo 0)"
)SH";

// A synthesis stub: records its arguments, writes "first" before it reads
// anything, then records all of its input and writes "raw" and "piper.err".
constexpr const char* kPiperStub = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
if [ "$1" = "--help" ]; then exit "$(cat "$here/help.status" 2>/dev/null || echo 0)"; fi
printf '%s\n' "$@" > "$here/piper.args"
cat "$here/first" 2>/dev/null
cat > "$here/piper.input"
cat "$here/raw" 2>/dev/null
cat "$here/piper.err" >&2 2>/dev/null
exit 0
)SH";

// Each test gets a temporary folder with stub programs, an empty TMPDIR and its own command table
// behind a headless shell. Stubs take their orders from files beside them, such as whisper.out or
// help.status, and leave records there, such as whisper.args. Tests write the first kind, invoke a
// command, then read the second kind.
class Voice : public ::testing::Test {
protected:
    Voice() {
        voice::register_voice_commands(table);
        app.set_command_handler([this](shell::Invocation& c) { return table.dispatch(app, c); });
        fs::create_directories(tmp());
        setenv("TMPDIR", tmp().c_str(), 1);
        // Cleared so that settings of the machine cannot decide a test; tests that need one set
        // it.
        for (const char* name : {"WHISPER_MODEL", "PIPER_MODEL", "OPENAI_API_KEY"}) unsetenv(name);
        // The two stubs live in separate folders because each finds its files through its own
        // path, and both use the name help.status.
        setenv("WHISPER_CPP_PATH", install(whisper_dir() / "whisper-cli", kWhisperStub).c_str(), 1);
        setenv("PIPER_TTS_PATH", install(piper_dir() / "piper", kPiperStub).c_str(), 1);
    }

    fs::path tmp() const { return dir / "tmp"; }
    fs::path whisper_dir() const { return dir / "whisper"; }
    fs::path piper_dir() const { return dir / "piper"; }

    // Returns the path as text so it can go straight into setenv, which copies it. Without the
    // execute bit the stub could not be started.
    static std::string install(const fs::path& path, std::string_view script) {
        write_file(path, script);
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    // Standard output is captured even when log is null, which keeps the commands' lines out of
    // the test output. gtest allows one capture at a time, so calls may not nest or overlap.
    Result<Json> call(const std::string& command, const Json& args, std::string* log = nullptr) {
        ::testing::internal::CaptureStdout();
        auto r = app.invoke(command, args);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (log) *log = out;
        return r;
    }

    Result<Json> transcribe(std::string_view bytes, const std::string& format, std::string* log = nullptr) {
        return call("transcribe_audio", {{"audioBase64", base64::encode(bytes)}, {"format", format}}, log);
    }

    // Nothing of any transcription may be left in the temporary folder.
    void expect_tmp_empty() {
        // The message is built only on failure, so the iterator is not dereferenced while the
        // folder is empty.
        EXPECT_TRUE(fs::is_empty(tmp())) << "left in TMPDIR: " << fs::directory_iterator(tmp())->path();
    }

    // Built before the constructor body changes any variable and, as the first member, destroyed
    // last.
    Environment environment;
    pallwick::testing::TempDir dir;
    shell::HeadlessApp app;
    CommandTable table;
};

TEST_F(Voice, RealRecordingIsConvertedTo16kMonoWavAndRecognised) {
    const fs::path webm = dir / "aufnahme.webm";
    // Stereo Opus at 48 kHz differs from the 16 kHz mono target in both respects, so the checks
    // below cannot pass on an unconverted file.
    auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=1:sample_rate=48000", "-ac", "2", "-c:a", "libopus",
                              webm.string()},
                             {.out = process::Stream::Pipe, .err = process::Stream::Pipe});
    ASSERT_TRUE(made.failure == process::Run::Failure::None && made.exited_ok()) << made.error << made.err;

    // Blank lines and white space around lines are there to be dropped; what remains is joined
    // with single spaces.
    write_file(whisper_dir() / "whisper.out", "\n   Hallo Welt.  \n\n\t Wie geht es?\n");
    setenv("WHISPER_MODEL", "/nirgends/ggml-base.bin", 1);
    std::string log;
    auto r = transcribe(read_file(webm), "webm", &log);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "Hallo Welt. Wie geht es?");
    EXPECT_EQ(log, "🎤 Transkription (lokal): \"Hallo Welt. Wie geht es?\"\n");

    // The model path goes to the program unchecked; the file is the converted one.
    auto args = lines_of(read_file(whisper_dir() / "whisper.args"));
    // Eight option words and the file, which comes last.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"--model", "/nirgends/ggml-base.bin", "--language", "de", "--no-timestamps",
                                        "--no-prints", "--threads", "4"}));
    fs::path given = args.back();
    EXPECT_EQ(given.filename(), "claude-voice-input.wav");
    // Two levels up is TMPDIR, so the files lie in a folder of their own; the stub saw it with
    // mode 700 and, during recognition, with both recording and conversion in it.
    EXPECT_EQ(given.parent_path().parent_path(), tmp());
    EXPECT_EQ(read_file(whisper_dir() / "whisper.folder"), "700\n");
    EXPECT_EQ(read_file(whisper_dir() / "whisper.files"), "claude-voice-input.wav\nclaude-voice-input.webm\n");

    const std::string wav = read_file(whisper_dir() / "whisper.input");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    // The chunk is searched for because other chunks may stand between the header parts. Its
    // fields start eight bytes in, after the name and length.
    std::size_t fmt = wav.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(le16(wav, fmt + 8), 1);       // PCM
    EXPECT_EQ(le16(wav, fmt + 10), 1);      // mono
    EXPECT_EQ(le32(wav, fmt + 12), 16000u);  // 16 kHz
    EXPECT_EQ(le16(wav, fmt + 22), 16);     // 16-bit
    // One second at 16000 samples of two bytes would be 32000 bytes; the limit of 28000 below
    // leaves an eighth of a second for codec losses.
    std::size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // About a second of sound survived the conversion.
    EXPECT_GT(le32(wav, data + 4), 28000u);
    expect_tmp_empty();
}

TEST_F(Voice, WavIsRecognisedAsItIsAndAFailedConversionFallsBackToTheRecording) {
    // A stand-in ffmpeg on a controlled search path records that it ran and fails.
    const fs::path fake_bin = dir / "fakebin";
    install(fake_bin / "ffmpeg", "#!/bin/sh\necho ran >> \"${0%/*}/ffmpeg.calls\"\nexit 1\n");
    const fs::path empty_bin = dir / "emptybin";
    fs::create_directories(empty_bin);
    const std::string warning = "⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...\n";

    struct Case {
        const char* what;
        fs::path path_dir;
        std::string format;
        bool converts;
        std::string recognised;
        std::string folder;
    };
    const Case cases[] = {
        {"wav", fake_bin, "wav", false, "claude-voice-input.wav", "claude-voice-input.wav\n"},
        {"ffmpeg fails", fake_bin, "webm", true, "claude-voice-input.webm", "claude-voice-input.webm\n"},
        {"ffmpeg missing", empty_bin, "ogg", false, "claude-voice-input.ogg", "claude-voice-input.ogg\n"},
    };
    // The length is given because the bytes contain a zero, at which a plain C string would end.
    const std::string bytes = std::string("RIFF\0\x01\x02 kein echtes Audio", 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise a record from an earlier case would count for this one.
        fs::remove(fake_bin / "ffmpeg.calls");
        setenv("PATH", c.path_dir.c_str(), 1);
        std::string log;
        auto r = transcribe(bytes, c.format, &log);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "");
        EXPECT_EQ(log, std::string(c.format == "wav" ? "" : warning) + "🎤 Transkription (lokal): \"\"\n");
        EXPECT_EQ(fs::exists(fake_bin / "ffmpeg.calls"), c.converts);
        EXPECT_EQ(fs::path(lines_of(read_file(whisper_dir() / "whisper.args")).back()).filename(), c.recognised);
        EXPECT_EQ(read_file(whisper_dir() / "whisper.files"), c.folder);
        EXPECT_EQ(read_file(whisper_dir() / "whisper.input"), bytes);
        expect_tmp_empty();
    }
}

TEST_F(Voice, RecognitionOutcomes) {
    struct Case {
        const char* what;
        std::string out;
        std::string err;
        std::string status;
        bool missing_program;
        // nullopt marks a case that must fail, and then error holds the exact message.
        std::optional<std::string> text;
        std::string error;
    };
    // Bytes that are no UTF-8 turn into U+FFFD one by one: FC DF gives two of them. In the failure
    // row the message comes from standard error and the partial output "Teil" is dropped.
    const Case cases[] = {
        {"no output", "", "", "0", false, "", ""},
        {"only white space", "  \n\t\n \n", "", "0", false, "", ""},
        {"one line", "Hallo", "", "0", false, "Hallo", ""},
        {"broken UTF-8 replaced", "gr\xfc\xdf", "", "0", false, "gr\xEF\xBF\xBD\xEF\xBF\xBD", ""},
        {"failure", "Teil", "Modell kaputt \xff\n", "3", false, std::nullopt, "whisper-cli Fehler: Modell kaputt \xEF\xBF\xBD\n"},
        {"program missing", "", "", "0", true, std::nullopt,
         "whisper-cli ausführen fehlgeschlagen: No such file or directory"},
    };
    // Copied before the loop, since setenv may invalidate the pointer from getenv.
    const std::string stub = std::getenv("WHISPER_CPP_PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three files are written in every case, so no value is carried over from the one
        // before.
        write_file(whisper_dir() / "whisper.out", c.out);
        write_file(whisper_dir() / "whisper.err", c.err);
        write_file(whisper_dir() / "whisper.status", c.status);
        setenv("WHISPER_CPP_PATH", c.missing_program ? (dir / "kein-whisper").c_str() : stub.c_str(), 1);
        auto r = transcribe("RIFF", "wav");
        if (c.text) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
        expect_tmp_empty();
    }
}

TEST_F(Voice, BadInputIsRefusedBeforeAnythingIsWritten) {
    // The literal with the accented letter is split because the b after \xa9 would be read as
    // another hex digit.
    for (const char* format : {"", "we bm", "../webm", "a/b", "w\xc3\xa9" "bm", "webm\n", ".webm", "webm;rm"}) {
        auto r = transcribe("RIFF", format);
        ASSERT_FALSE(r.ok()) << format;
        EXPECT_EQ(r.error().rfind("Ungültiges Aufnahmeformat ", 0), 0u) << r.error();
    }
    // A megabyte comes back as its first 100 characters.
    auto huge = transcribe("RIFF", std::string(1'000'000, '.'));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "Ungültiges Aufnahmeformat \"" + std::string(100, '.') +
                                "…\": erlaubt sind nur Buchstaben und Ziffern (z. B. \"webm\")");
    // "UklGRg" is "RIFF" without its two padding signs; the next call has a space at offset 4. The
    // format is valid in both, so the decoder is what refuses.
    auto r = call("transcribe_audio", {{"audioBase64", "UklGRg"}, {"format", "webm"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Base64-Dekodierung fehlgeschlagen: Invalid padding");
    r = call("transcribe_audio", {{"audioBase64", "UklG Rg=="}, {"format", "webm"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Base64-Dekodierung fehlgeschlagen: Invalid symbol 32, offset 4.");
    r = call("transcribe_audio", {{"audioBase64", "UklGRg=="}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("missing required key format"), std::string::npos) << r.error();

    // The stub writes this file on each recognition run, so its absence shows that no input above
    // reached the recogniser.
    EXPECT_FALSE(fs::exists(whisper_dir() / "whisper.args"));
    expect_tmp_empty();
}

TEST_F(Voice, TwoTranscriptionsAtOnceKeepTheirOwnFiles) {
    // Each stub run waits until the other one has started too (or gives up
    // after half a minute and says so), then answers with its recording.
    install(whisper_dir() / "whisper-cli", R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
for last; do :; done
touch "$here/started.$$"
i=0
while [ "$(ls "$here" | grep -c '^started\.')" -lt 2 ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
if [ "$(ls "$here" | grep -c '^started\.')" -lt 2 ]; then echo allein; else cat "$last"; fi
)SH");
    const std::optional<fs::path> exe;
    Result<std::string> first = err(""), second = err("");
    // Called directly because call captures standard output and cannot run in two threads. If the
    // two were handled one after the other, the first stub would wait in vain and answer "allein"
    // in place of its recording.
    std::thread a([&] { first = voice::transcribe(base64::encode("eins"), "wav", exe); });
    std::thread b([&] { second = voice::transcribe(base64::encode("zwei"), "wav", exe); });
    a.join();
    b.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*first, "eins");
    EXPECT_EQ(*second, "zwei");
    expect_tmp_empty();
}

TEST_F(Voice, SpeechComesBackAsAWavFile) {
    const fs::path model = dir / "de_DE-morvid-high.onnx";
    write_file(model, "onnx");
    setenv("PIPER_MODEL", model.c_str(), 1);
    std::string raw(44100, '\0');
    // Seven is odd, so the pattern runs through all 256 byte values, zero included, before it
    // repeats; lost or altered bytes would show.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
    write_file(piper_dir() / "raw", raw);

    for (const Json& voice : {Json("irgendeine"), Json(nullptr)}) {
        std::string log;
        auto r = call("text_to_speech", {{"text", "Grüße"}, {"voice", voice}}, &log);
        ASSERT_TRUE(r.ok()) << r.error();
        auto wav = base64::decode(r->get<std::string>());
        ASSERT_TRUE(wav.ok()) << wav.error();
        ASSERT_EQ(wav->size(), 44144u);
        // The RIFF size leaves out its own first eight bytes: 44144 - 8 = 44136. The data length
        // at offset 40 is the raw 44100.
        EXPECT_EQ(le32(*wav, 4), 44136u);
        EXPECT_EQ(le32(*wav, 40), 44100u);
        EXPECT_EQ(wav->substr(44), raw);
        // Five characters, though the UTF-8 text has seven bytes.
        EXPECT_EQ(log, "🔊 TTS (Piper lokal): 5 Zeichen → 44144 Bytes WAV\n");
        // The text goes in exactly as given; the voice is not passed on.
        EXPECT_EQ(read_file(piper_dir() / "piper.input"), "Grüße");
        EXPECT_EQ(lines_of(read_file(piper_dir() / "piper.args")),
                  (std::vector<std::string>{"--model", model.string(), "--output-raw"}));
    }
    auto voices = call("get_tts_voices", Json::object());
    ASSERT_TRUE(voices.ok());
    EXPECT_EQ(voices->dump(),
              R"J([{"description":"Lokal, hohe Qualität, männlich","id":"morvid-high","name":"Morvid (Deutsch)"}])J");
}

TEST_F(Voice, WavHeaderFields) {
    const std::string wav = voice::wav_file("\x01\x02\x03\x04");
    // The sizes follow from four data bytes: 0x28 is 36 + 4, 0x5622 is the rate of 22050, and
    // 0xAC44 is 44100 bytes a second at two bytes a sample. The explicit 48 keeps the zero bytes.
    const std::string expected("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0data\x04\0\0\0\x01\x02\x03\x04",
                               48);
    EXPECT_EQ(wav, expected);
    EXPECT_EQ(voice::wav_file("").size(), 44u);
    EXPECT_EQ(le32(voice::wav_file(""), 4), 36u);
}

TEST_F(Voice, APiperThatWritesBeforeItReadsDoesNotStallTheCommand) {
    const fs::path model = dir / "model.onnx";
    write_file(model, "onnx");
    setenv("PIPER_MODEL", model.c_str(), 1);
    const std::string first(1 << 20, 'x');
    write_file(piper_dir() / "first", first);
    // Both directions carry a megabyte, more than a pipe usually holds. A command that wrote all
    // its text before reading would wait for the stub while the stub waits for it.
    const std::string text(1 << 20, 'a');
    auto r = call("text_to_speech", {{"text", text}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto wav = base64::decode(r->get<std::string>());
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(wav->size(), first.size() + 44);
    EXPECT_EQ(wav->substr(44), first);
    EXPECT_EQ(read_file(piper_dir() / "piper.input"), text);
}

TEST_F(Voice, SpeechFailures) {
    // No model anywhere: the lookup ends at its last candidate, in a
    // working folder without one.
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work);
    auto r = call("text_to_speech", {{"text", "Hallo"}});
    // The working folder belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    fs::current_path(old_cwd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Piper-Modell nicht gefunden: models/de_DE-morvid-high.onnx");

    const fs::path model = dir / "model.onnx";
    // From here on the model is found, so the later errors come from the program.
    write_file(model, "onnx");
    setenv("PIPER_MODEL", model.c_str(), 1);
    const std::string stub = std::getenv("PIPER_TTS_PATH");

    setenv("PIPER_TTS_PATH", (dir / "kein-piper").c_str(), 1);
    r = call("text_to_speech", {{"text", "Hallo"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Piper starten fehlgeschlagen: No such file or directory");

    setenv("PIPER_TTS_PATH", stub.c_str(), 1);
    // The stub has neither first nor raw and ends with 0, so missing audio alone is the failure,
    // and standard error supplies the reason.
    write_file(piper_dir() / "piper.err", "Modell unlesbar \xfe\n");
    r = call("text_to_speech", {{"text", "Hallo"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Piper hat kein Audio erzeugt: Modell unlesbar \xEF\xBF\xBD\n");

    // A program that ends without reading leaves a long text unwritten.
    setenv("PIPER_TTS_PATH", install(dir / "quits" / "piper", "#!/bin/sh\nexit 0\n").c_str(), 1);
    // The text must exceed the pipe's buffer; a short one could be accepted whole before the
    // program ends.
    r = call("text_to_speech", {{"text", std::string(1 << 20, 'a')}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Piper stdin schreiben fehlgeschlagen: Broken pipe");
}

TEST_F(Voice, Availability) {
    const fs::path whisper_model = dir / "models/ggml-base.bin";
    const fs::path piper_model = dir / "models/de_DE-morvid-high.onnx";
    write_file(whisper_model, "ggml");
    write_file(piper_model, "onnx");
    const std::string whisper = std::getenv("WHISPER_CPP_PATH");
    const std::string piper = std::getenv("PIPER_TTS_PATH");
    const std::string missing = (dir / "fehlt").string();

    struct Case {
        const char* what;
        std::string whisper_program, whisper_help, whisper_model;
        std::string piper_program, piper_help, piper_model;
        // Unset and empty are separate cases, and both must count as no key.
        std::optional<std::string> openai;
        std::string answer;
    };
    const std::string wm = whisper_model.string(), pm = piper_model.string();
    auto answer = [](bool w, bool p, const std::string& wpath, const std::string& ppath, bool o) {
        Json j = Json::object();
        j["whisper_available"] = w;
        j["piper_available"] = p;
        j["whisper_model"] = wpath;
        j["piper_model"] = ppath;
        j["openai_available"] = o;
        return j.dump();
    };
    // A failing help call rules out the recogniser but not Piper, while a missing model rules out
    // either and is reported as "Nicht gefunden".
    const Case cases[] = {
        {"everything there; Piper's help fails", whisper, "0", wm, piper, "1", pm, "sk-x", answer(true, true, wm, pm, true)},
        {"recogniser's help fails", whisper, "2", wm, piper, "0", pm, "", answer(false, true, wm, pm, false)},
        {"recognition model missing", whisper, "0", missing, piper, "0", pm, std::nullopt,
         answer(false, true, "Nicht gefunden", pm, false)},
        {"no programs", missing, "0", wm, missing, "0", pm, std::nullopt, answer(false, false, wm, pm, false)},
        {"no synthesis model", whisper, "0", wm, piper, "0", missing, std::nullopt,
         answer(true, false, wm, "Nicht gefunden", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("WHISPER_CPP_PATH", c.whisper_program.c_str(), 1);
        setenv("PIPER_TTS_PATH", c.piper_program.c_str(), 1);
        write_file(whisper_dir() / "help.status", c.whisper_help);
        write_file(piper_dir() / "help.status", c.piper_help);
        setenv("WHISPER_MODEL", c.whisper_model.c_str(), 1);
        setenv("PIPER_MODEL", c.piper_model.c_str(), 1);
        if (c.openai)
            setenv("OPENAI_API_KEY", c.openai->c_str(), 1);
        else
            unsetenv("OPENAI_API_KEY");
        std::string log;
        auto r = call("check_voice_availability", Json::object(), &log);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->dump(), c.answer);
        Json j = Json::parse(c.answer);
        EXPECT_EQ(log, "🎤 Voice-Status: Whisper=" + std::string(j["whisper_available"] ? "true" : "false") +
                           ", Piper=" + (j["piper_available"] ? "true" : "false") +
                           ", OpenAI=" + (j["openai_available"] ? "true" : "false") + "\n");
    }
}

TEST(VoiceModels, LookupOrder) {
    Environment environment;
    pallwick::testing::TempDir dir;
    const char* var = "PALLWICK_TEST_VOICE_MODEL";
    unsetenv(var);
    // Used as a path only; no such file is made.
    const fs::path exe = dir / "bin/pallwick";
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(dir / "work");
    fs::current_path(dir / "work");

    EXPECT_EQ(voice::find_model(var, "m.bin", exe), "models/m.bin");
    EXPECT_EQ(voice::find_model(var, "m.bin", std::nullopt), "models/m.bin");
    // Files are added from the last candidate to the first, so each new one must win over those
    // already there: the working folder, then beside the program, then one level above it.
    write_file(dir / "work/models/m.bin", "m");
    EXPECT_EQ(voice::find_model(var, "m.bin", exe), "models/m.bin");
    write_file(dir / "bin/models/m.bin", "m");
    EXPECT_EQ(voice::find_model(var, "m.bin", exe), (dir / "bin").string() + "/models/m.bin");
    write_file(dir / "models/m.bin", "m");
    // Not normalised: the ".." stays in the answer.
    EXPECT_EQ(voice::find_model(var, "m.bin", exe), (dir / "bin").string() + "/../models/m.bin");
    // A program path without a folder gives only the working-folder candidate.
    EXPECT_EQ(voice::find_model(var, "m.bin", fs::path("pallwick")), "models/m.bin");

    // A set variable is the answer as it stands, empty or naming nothing.
    setenv(var, "", 1);
    EXPECT_EQ(voice::find_model(var, "m.bin", exe), "");
    setenv(var, "/gibt/es/nicht.bin", 1);
    EXPECT_EQ(voice::find_model(var, "m.bin", exe), "/gibt/es/nicht.bin");
    unsetenv(var);
    // Restored before dir is destroyed, as the current folder lies inside it.
    fs::current_path(old_cwd);
}

}  // namespace
