#pragma once
#include "lib/commands.hpp"

namespace pallwick::voice {

// transcribe_audio, text_to_speech, check_voice_availability and get_tts_voices.
void register_voice_commands(CommandTable& table);

}  // namespace pallwick::voice
