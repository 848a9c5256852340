// MPEG audio (MP3, MP2) decoded with libmpg123 itself rather than through
// libsndfile, which gives no way to quiet it: libmpg123 prints its notes on a
// damaged stream to standard error, without the command's prefix. Here it is
// quiet, and what it reports comes back as text of ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/audio.h"

namespace vaultrine::cli {

// Whether the file on `fd` (read with pread) starts with an MPEG audio frame,
// after an ID3v2 tag if one is there. An ID3 tag before another format
// (FLAC) is not enough.
bool startsmpeg(int fd);

// Where the MPEG audio of a WAV whose samples are MPEG Layer III (format tag
// 0x55, as ffmpeg writes one) lies in it: offset and length. Nothing for
// any other file.
struct byterange {
    off_t at = 0;
    off_t length = 0;
};
std::optional<byterange> wavmpegdata(int fd);

struct mpegstate;

class mpegreader {
public:
    // Decodes the seekable file on `fd` (not taken): to float, gapless, at
    // the stream's own rate, as libsndfile does. Throws failure(EXIT_INPUT)
    // when there is no MPEG audio or more than two channels.
    mpegreader(int fd, const std::string& name, std::optional<byterange> within = std::nullopt);
    mpegreader(const mpegreader&) = delete;
    mpegreader& operator=(const mpegreader&) = delete;
    ~mpegreader();

    int rate() const;
    int channels() const;
    int layer() const;  // 1..3
    // The frames the stream says it holds, or an estimate: -1 for none.
    std::int64_t frames() const;
    // Up to `n` frames, interleaved, in -1..1; 0 at the end, or where the
    // decoder gave up on a damaged stream (damage() says why).
    std::int64_t read(double* out, std::int64_t n);
    const std::optional<std::string>& damage() const;
    // The ID3 text frames, as libsndfile names them.
    std::vector<tag> tags() const;

private:
    std::unique_ptr<mpegstate> s_;
};

}  // namespace vaultrine::cli
