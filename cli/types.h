// The format names -t/--type takes, as the option parser, the batch's
// output names, help and completion see them. The list itself is the audio
// layer's (formattypes()): one list, the one that maps names to formats.
#pragma once

#include <string>
#include <string_view>

namespace vaultrine::cli {

// A name -t takes, in any case ("WAV" is wav).
bool knowntype(std::string_view name);

// The extension a file of this type is named with: "vorbis" files are .ogg.
std::string typeextension(std::string_view name);

// "wav, aiff, ..." in the list's order.
std::string typenames();

}  // namespace vaultrine::cli
