#pragma once
// Speech in and out with local programs: recognition through ffmpeg and the
// whisper.cpp command-line program, synthesis through Piper. Nothing leaves
// the machine.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallwick::voice {

inline constexpr std::string_view kWhisperModelFile = "ggml-base.bin";
inline constexpr std::string_view kPiperModelFile = "de_DE-morvid-high.onnx";

// Where a model is: the variable's value as it stands when set, else the
// first existing of "<exe folder>/../models/<file>", "<exe folder>/models/<file>"
// and "models/<file>", else that last one. `exe` is the running program.
std::string find_model(const char* variable, std::string_view file, const std::optional<std::filesystem::path>& exe);
std::string find_whisper_model(const std::optional<std::filesystem::path>& exe);
std::string find_piper_model(const std::optional<std::filesystem::path>& exe);

// The availability record: both programs probed, both models looked up.
Json check_availability(const std::optional<std::filesystem::path>& exe);

// The one built-in voice.
Json tts_voices();

// The recognised text of a recording in standard Base64 whose file
// extension is `format`.
Result<std::string> transcribe(std::string_view audio_base64, const std::string& format,
                               const std::optional<std::filesystem::path>& exe);

// The spoken text as a complete WAV file in standard Base64.
Result<std::string> synthesize(const std::string& text, const std::optional<std::filesystem::path>& exe);

// Piper's raw 16-bit mono samples at 22050 Hz behind a 44-byte header.
std::string wav_file(std::string_view raw);

// The recogniser's output as one line: each line trimmed, empty ones
// dropped, the rest joined by single blanks.
std::string join_transcript(std::string_view output);

}  // namespace pallwick::voice
