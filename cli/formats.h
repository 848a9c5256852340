// The audio formats, one row of facts each: what users call a format, what
// libsndfile calls it, what the worker's 16-bit samples become in it, what
// it can take and how it can be written. Beside it, the codes (libsndfile's
// subtypes) an input may come in, for what decoding them to 16 bits costs.
// Every other part of the command and the studio asks these rows.
#pragma once

#include <mutex>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vaultrine::cli {

// libsndfile keeps one last error for the whole process: every open holds
// this, so that an open and the reading of its failure are one step.
std::mutex& sfopening();

// What the studio does with files of a format.
enum class studiouse {
    none,
    listed,  // shown among DIR's audio files
    saved,   // shown, and offered for saving under its name as the extension
};

struct audioformat {
    std::string_view name{};                   // what -t takes, as sox names it; empty for none
    std::vector<std::string_view> extensions{};  // of its files, the one ours get first
    std::vector<std::string_view> aliases{};   // other words -t and file names take for it
    std::string_view libraryname{};            // libsndfile's short name (its extension)
    std::string_view description{};            // libsndfile's name of the container
    int major = 0;                             // SF_FORMAT_*; 0: not one libsndfile has
    int codec = 0;                             // the subtype the worker's samples get in it
    bool codecnamed = false;                   // named for its codec, in a container another row names
    bool holds16 = true;                       // the container takes `codec` at all
    int codec24 = 0, codec32 = 0;              // the subtypes of -b 24 and -b 32 in it; 0: none
    std::vector<int> rates{};                  // the only rates it takes, refused before a run; empty:
                                               // what libsndfile refuses (MP3 above 48 kHz) it refuses itself
    std::int64_t sizelimit = INT64_MAX;        // bytes of samples its size fields can count
    bool inorder = false;                      // libsndfile writes it front to back by itself
    bool tagframe = false;                     // libsndfile's first frame is a tag it writes last
    bool estimatedlength = false;              // libsndfile's frame count of one is a guess
    bool headerless = false;                   // its data cannot tell what it is
    bool plain = false;                        // 16-bit PCM lies in it interleaved as it is
    bool workersown = false;                   // its 16-bit file is the worker's own stream
    bool resourcefork = false;                 // libsndfile keeps its header beside it, by name
    bool roundsrate = false;                   // its header keeps the rate only to its own resolution
    studiouse studio = studiouse::none;
};

// In the order formats are offered: the studio's list of formats to save
// in, and the first row a shared extension finds, follow it.
const std::vector<audioformat>& audioformats();

// The row of a name, alias or extension, as given (lower case), among those
// with a name. Nothing for none.
const audioformat* formatnamed(std::string_view word);

// The row of a format word: the one of its container and codec, else its
// container's. Nothing for a container the table does not have.
const audioformat* formatof(int format);

struct audiocodec {
    int subtype = 0;     // SF_FORMAT_*
    int bytes = 0;       // per sample, where that is fixed
    bool exact16 = false;  // decodes to 16-bit samples without losing a bit
    bool lossy = false;
};

// The facts of a format word's code; a code not in the table has none of
// them (wider than 16 bits, not lossy, no fixed size).
const audiocodec& codecof(int format);

// The subtype `bits` (16, 24 or 32) of the worker's samples get in `f`; 0
// where it holds no such depth.
int codecfordepth(const audioformat& f, int bits);

}  // namespace vaultrine::cli
