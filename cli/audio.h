// Audio files through libsndfile: what an input holds, where a 16-bit AIFF
// keeps its samples, conversion to the worker's raw samples, and conversion
// of the worker's AIFF into the format OUTPUT asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vaultrine::cli {

// True once the command is to stop (checked between chunks).
using stopcheck = std::function<bool()>;

struct inputfile {
    std::filesystem::path path;
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
    std::string formatname;  // "WAV, Signed 24 bit PCM"
    // Set for a 16-bit big-endian PCM AIFF: the byte where its samples start,
    // so the worker reads it in place.
    std::optional<std::int64_t> sampleoffset;
    bool finer = false;  // more than 16 bits, or float: converting rounds
};

// Throws failure(EXIT_INPUT) when libsndfile cannot read the file.
inputfile probeinput(const std::filesystem::path& file);

// Where the samples of `frames` frames of 16-bit big-endian PCM start in an
// AIFF (or an uncompressed big-endian AIFC) file; nothing for anything else,
// or when the sound data chunk does not hold them all.
std::optional<std::int64_t> aiffsamples(const std::filesystem::path& file, int channels, std::int64_t frames);

// Writes the input's samples to `raw` as 16-bit big-endian, rounded to the
// nearest and saturated. False when stopped; throws failure on errors.
bool writeraw(const inputfile& in, const std::filesystem::path& raw, const stopcheck& stop);

struct outputformat {
    bool direct = false;  // AIFF: the worker writes it
    int format = 0;       // libsndfile format word otherwise
    std::string name;
};

// The format OUTPUT's extension picks. Throws failure(EXIT_OUTPUT) for an
// unknown extension or one that cannot hold these channels at this rate.
outputformat formatfor(const std::filesystem::path& output, int channels, int rate);

// Converts the worker's AIFF into `out`. False when stopped; throws failure.
bool convertaiff(const std::filesystem::path& aiff, const std::filesystem::path& out, const outputformat& f,
                 const stopcheck& stop);

// Reads a file as 16-bit frames, chunk by chunk.
void readframes(const std::filesystem::path& file,
                const std::function<void(const std::int16_t* samples, std::int64_t frames, int channels)>& take);

}  // namespace vaultrine::cli
