// The format names -t/--type takes (wav, aiff, flac, ogg, opus, mp3, raw...):
// one list, the named rows of the formats (formats.h), for parsing, help and
// completion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vaultrine::cli {

struct filetype {
    std::string name;         // "wav"
    int major = 0;            // libsndfile's SF_FORMAT_* container
    int subtype = 0;          // a codec the name implies (opus), else 0
    std::string description;  // libsndfile's, "WAV (Microsoft)"
    std::string extension;    // what a file of it is named with, without the dot
};

// Every format with a name, in the order of the names.
const std::vector<filetype>& filetypes();

// Nothing for a name not in the list.
const filetype* findtype(std::string_view name);

// "aiff, au, avr, ..."
std::string typenames();

}  // namespace vaultrine::cli
