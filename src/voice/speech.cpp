/*
 * Turns recordings into text and text into speech with local programs, and reports which of them
 * can be used. Transcription decodes the audio into a private temporary folder, has ffmpeg convert
 * it to 16 kHz mono unless the format is "wav", and joins whisper's output into one line.
 * Synthesis feeds the text to Piper, puts a WAV header before the raw samples and encodes the
 * whole as Base64. Models are looked up afresh on each call, so a changed variable or a newly
 * added file takes effect without a restart.
 */
#include "voice/speech.hpp"

#include "lib/base64.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pallwick::voice {

namespace fs = std::filesystem;
using process::Run;
using process::Stream;

namespace {

constexpr const char* kFfmpeg = "ffmpeg";
constexpr const char* kNotFound = "Nicht gefunden";
// Ends in the dot that the format follows: "webm" gives "claude-voice-input.webm". For "wav" the
// name equals the converted file's, which cannot clash because no conversion runs then.
constexpr std::string_view kRecordingStem = "claude-voice-input.";
constexpr const char* kConvertedName = "claude-voice-input.wav";

std::string whisper_program() { return env::get_or("WHISPER_CPP_PATH", "whisper-cli"); }
std::string piper_program() { return env::get_or("PIPER_TTS_PATH", "piper"); }

// Exists when its metadata can be read (a link is followed).
bool exists(const std::string& path) {
    // As stat looks at the target, a link that leads nowhere counts as absent.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

fs::path temp_root() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

// Plain ranges, not isalnum, keep the locale out of the answer. "webm" passes; "a/b" fails at the
// slash, so the format cannot lead out of the folder.
bool valid_format(std::string_view format) {
    if (format.empty()) return false;
    for (char c : format)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A folder of our own (mode 0700) for one transcription's files, removed
// with everything in it however the transcription ends.
class PrivateFolder {
public:
    static Result<PrivateFolder> create() {
        // mkdtemp writes the final name over the six X in place, so it needs a string of our own.
        std::string tmpl = (temp_root() / "pallwick-voice-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return err(std::strerror(errno));
        return PrivateFolder(tmpl);
    }
    // The source is emptied so that its destructor does not delete the folder the new object now
    // owns.
    PrivateFolder(PrivateFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code form does not report a failed removal by throwing, which a destructor
        // must not do.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit PrivateFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the call fail if the name already exists, so nothing is overwritten. A file
    // left half written by an error goes away with the folder.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return err(std::strerror(code));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report an error that the writes did not show, so its result counts too.
    if (::close(fd) != 0) return err(std::strerror(errno));
    return ok();
}

// Low byte first, as WAV requires: 16 becomes 10 00 in hex.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Low byte first as well: 44100 is AC44 in hex and is stored as 44 AC 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "hört" has 5 bytes and
    // gives 4.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string find_model(const char* variable, std::string_view file, const std::optional<fs::path>& exe) {
    // A set variable wins even if it names no existing file; whether the model is there is left to
    // the caller. A value that is not valid UTF-8 counts as unset.
    if (const char* v = std::getenv(variable); v && text::valid_utf8(v)) return v;
    std::vector<std::string> candidates;
    if (exe && exe->has_parent_path()) {
        // Not normalised: the first candidate keeps its ".." step.
        candidates.push_back((exe->parent_path() / "../models/").string() + std::string(file));
        candidates.push_back((exe->parent_path() / "models/").string() + std::string(file));
    }
    candidates.push_back("models/" + std::string(file));
    for (const auto& c : candidates)
        if (exists(c)) return c;
    return candidates.back();
}

std::string find_whisper_model(const std::optional<fs::path>& exe) {
    return find_model("WHISPER_MODEL", kWhisperModelFile, exe);
}

std::string find_piper_model(const std::optional<fs::path>& exe) {
    return find_model("PIPER_MODEL", kPiperModelFile, exe);
}

Json check_availability(const std::optional<fs::path>& exe) {
    Run whisper = process::run({whisper_program(), "--help"}, {});
    // Unlike Piper below, whisper must also end with success to count as running.
    const bool whisper_runs = whisper.failure == Run::Failure::None && whisper.exited_ok();
    const std::string whisper_model = find_whisper_model(exe);
    const bool whisper_model_found = exists(whisper_model);

    // Piper's "--help" may end with any status: it is there when it ran.
    Run piper = process::run({piper_program(), "--help"}, {});
    const bool piper_runs = piper.failure == Run::Failure::None;
    const std::string piper_model = find_piper_model(exe);
    const bool piper_model_found = exists(piper_model);

    const char* key = std::getenv("OPENAI_API_KEY");
    const bool openai = key && *key;

    // A program without its model is reported as unavailable. If whisper runs but its model is
    // missing, the record holds false and "Nicht gefunden".
    const bool whisper_ok = whisper_runs && whisper_model_found;
    const bool piper_ok = piper_runs && piper_model_found;
    log::out("🎤 Voice-Status: Whisper={}, Piper={}, OpenAI={}", whisper_ok, piper_ok, openai);
    Json out = Json::object();
    out["whisper_available"] = whisper_ok;
    out["piper_available"] = piper_ok;
    out["whisper_model"] = whisper_model_found ? whisper_model : kNotFound;
    out["piper_model"] = piper_model_found ? piper_model : kNotFound;
    out["openai_available"] = openai;
    return out;
}

Json tts_voices() {
    Json voice = Json::object();
    voice["description"] = "Lokal, hohe Qualität, männlich";
    voice["id"] = "morvid-high";
    voice["name"] = "Morvid (Deutsch)";
    return Json::array({voice});
}

std::string join_transcript(std::string_view output) {
    // The line views below point into this string, so it has to live until the loop ends.
    const std::string whole = text::utf8_lossy(output);
    std::string joined;
    std::string_view rest = whole;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        // Without a further newline the rest becomes empty and ends the loop. " Hallo \n\n Welt"
        // gives "Hallo", a skipped empty line and "Welt", joined as "Hallo Welt".
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(line);
    }
    return std::string(text::trim(joined));
}

Result<std::string> transcribe(std::string_view audio_base64, const std::string& format,
                               const std::optional<fs::path>& exe) {
    auto audio = base64::decode(audio_base64);
    if (!audio.ok()) return err("Base64-Dekodierung fehlgeschlagen: " + audio.error());
    // The format becomes a file name extension: letters and digits only.
    if (!valid_format(format))
        return err("Ungültiges Aufnahmeformat " + text::debug_quoted(text::quote_preview(format)) +
                   ": erlaubt sind nur Buchstaben und Ziffern (z. B. \"webm\")");

    // Kept as a local until the function returns, because ffmpeg and whisper read their files from
    // it.
    auto folder = PrivateFolder::create();
    if (!folder.ok()) return err("Temp-Datei schreiben fehlgeschlagen: " + folder.error());
    const fs::path recording = folder->path() / (std::string(kRecordingStem) + format);
    if (auto w = write_new_file(recording, *audio); !w.ok())
        return err("Temp-Datei schreiben fehlgeschlagen: " + w.error());

    fs::path input = recording;
    // The comparison is exact, so "WAV" still goes through ffmpeg.
    if (format != "wav") {
        const fs::path converted = folder->path() / kConvertedName;
        Run ffmpeg = process::run(
            {kFfmpeg, "-y", "-i", recording.string(), "-ar", "16000", "-ac", "1", "-f", "wav", converted.string()}, {});
        // A missing or failing ffmpeg does not end the transcription: `input` stays the original
        // recording and whisper gets its try.
        if (ffmpeg.failure == Run::Failure::None && ffmpeg.exited_ok())
            input = converted;
        else
            log::out("⚠️ ffmpeg Konvertierung fehlgeschlagen, versuche direkt...");
    }

    // Standard output is taken as the transcript, so time stamps and progress messages are
    // switched off.
    Run whisper = process::run({whisper_program(), "--model", find_whisper_model(exe), "--language", "de",
                                "--no-timestamps", "--no-prints", "--threads", "4", input.string()},
                               {.out = Stream::Pipe, .err = Stream::Pipe});
    if (whisper.failure != Run::Failure::None) return err("whisper-cli ausführen fehlgeschlagen: " + whisper.error);
    if (!whisper.exited_ok()) return err("whisper-cli Fehler: " + text::utf8_lossy(whisper.err));

    std::string transcript = join_transcript(whisper.out);
    log::out("🎤 Transkription (lokal): \"{}\"", transcript);
    return transcript;
}

std::string wav_file(std::string_view raw) {
    const auto n = static_cast<std::uint32_t>(raw.size());
    std::string out;
    out.reserve(44 + raw.size());
    out += "RIFF";
    // Counts what follows the first 8 bytes: 44 - 8 = 36 header bytes plus the samples. One second
    // of sound, 44100 bytes, gives 44136 here and a file of 44144 bytes. The field has 32 bits, so
    // the sum must fit into them.
    put_u32(out, n + 36);
    out += "WAVE";
    out += "fmt ";
    // Length of the six format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16.
    put_u32(out, 16);
    put_u16(out, 1);      // PCM
    put_u16(out, 1);      // mono
    put_u32(out, 22050);  // samples per second
    // 22050 samples times 2 bytes; this must change together with the rate or the sample size.
    put_u32(out, 44100);  // bytes per second
    put_u16(out, 2);      // bytes per frame
    put_u16(out, 16);     // bits per sample
    out += "data";
    put_u32(out, n);
    out.append(raw);
    return out;
}

Result<std::string> synthesize(const std::string& text, const std::optional<fs::path>& exe) {
    const std::string model = find_piper_model(exe);
    // Checked before the start so that a missing model is named with its path.
    if (!exists(model)) return err("Piper-Modell nicht gefunden: " + model);

    Run piper = process::run({piper_program(), "--model", model, "--output-raw"},
                             {.in = Stream::Pipe, .out = Stream::Pipe, .err = Stream::Pipe, .input = text});
    switch (piper.failure) {
        case Run::Failure::Start: return err("Piper starten fehlgeschlagen: " + piper.error);
        case Run::Failure::Write: return err("Piper stdin schreiben fehlgeschlagen: " + piper.error);
        case Run::Failure::Wait:
        case Run::Failure::TimedOut: return err("Piper Fehler: " + piper.error);
        case Run::Failure::None: break;
    }
    // Success is judged by the sound that arrived, not by Piper's exit status; with none, its
    // error output becomes the message.
    if (piper.out.empty()) return err("Piper hat kein Audio erzeugt: " + text::utf8_lossy(piper.err));

    std::string wav = wav_file(piper.out);
    log::out("🔊 TTS (Piper lokal): {} Zeichen → {} Bytes WAV", count_chars(text), wav.size());
    return base64::encode(wav);
}

}  // namespace pallwick::voice
