/*
 * Connects the voice command names to thin handlers around the speech functions. A handler that
 * needs a model passes on the path of the running program, and a failed result goes back to the
 * caller as its error.
 */
#include "voice/commands.hpp"

#include "voice/speech.hpp"

#include <optional>
#include <string>

namespace pallwick::voice {

namespace {

// An unknown program path is no error here: nullopt merely takes the folders beside the program
// out of the model search.
std::optional<std::filesystem::path> executable(Ctx& ctx) {
    auto exe = ctx.app.executable_path();
    if (!exe.ok()) return std::nullopt;
    return *exe;
}

CmdResult transcribe_audio(Ctx& ctx, std::string audio_base64, std::string format) {
    auto text = transcribe(audio_base64, format, executable(ctx));
    if (!text.ok()) return std::move(text).take_error();
    return Json(std::move(text).value());
}

// Every voice is the one built-in voice, so `voice` is read and not used.
CmdResult text_to_speech(Ctx& ctx, std::string text, std::optional<std::string> /*voice*/) {
    auto wav = synthesize(text, executable(ctx));
    if (!wav.ok()) return std::move(wav).take_error();
    return Json(std::move(wav).value());
}

CmdResult availability(Ctx& ctx) { return check_availability(executable(ctx)); }

CmdResult voices(Ctx&) { return tts_voices(); }

}  // namespace

void register_voice_commands(CommandTable& table) {
    // The names after the handler stand in the order of its parameters after `ctx`.
    table.add("transcribe_audio", transcribe_audio, "audioBase64", "format");
    table.add("text_to_speech", text_to_speech, "text", "voice");
    table.add("check_voice_availability", availability);
    table.add("get_tts_voices", voices);
}

}  // namespace pallwick::voice
