// The bodies of the audio commands.
#pragma once

#include "commands/table.h"

namespace qv::audio {

void register_audio_commands(commands::CommandTable& table);

}  // namespace qv::audio
