// Audio through libsndfile, on descriptors only: the decoder that turns
// INPUT into the worker's 16-bit samples (levels kept exactly, dither where
// precision is reduced, clipping counted), and the encoder that writes the
// worker's samples into OUTPUT's format and checks what it wrote.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vaultrine::cli {

// libsndfile's name of a format word: "WAV (Microsoft), Signed 16 bit PCM".
std::string formatname(int format);

struct formatinfo {
    int format = 0;    // libsndfile's format word
    std::string name;  // "WAV, Signed 16 bit PCM"
    bool lossy = false;
};

// The format OUTPUT gets: TYPE when given (-t), else its extension. Throws
// failure(EXIT_USAGE) for an unknown TYPE, failure(EXIT_OUTPUT) otherwise.
formatinfo outputformatfor(const std::string& output, const std::string& type);

// `f` with the worker's samples at `bits` (16, 24 or 32) per sample, each
// scaled exactly. Throws failure(EXIT_OUTPUT) naming what the container
// holds where it holds no such depth.
formatinfo atdepth(const formatinfo& f, int bits, const std::string& output);

// The container an input TYPE names, for data that cannot tell (0: let the
// data tell). Throws failure(EXIT_USAGE).
int inputformatfor(const std::string& type);

// Checks that `f` can hold this stream, before anything runs. Throws
// failure(EXIT_OUTPUT) in the user's terms.
void checkcapacity(const formatinfo& f, const std::string& output, int channels, int rate, std::int64_t frames);

struct tag {
    int id;  // SF_STR_TITLE, ...
    std::string text;
};

struct readerstate;

class decoder {
public:
    // Takes `fd` (INPUT, opened once). A stream that cannot seek is first
    // copied into an unnamed file of `spooldir`, until `stop` says so.
    // `type`: inputformatfor(). Throws failure(EXIT_INPUT).
    decoder(int fd, const std::string& name, int type, int spooldir, bool dither,
            const std::function<bool()>& stop = {});
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;
    ~decoder();

    int channels() const;
    int rate() const;
    // Frames to expect: a count where the file states one, else an estimate
    // until spool() has read them all.
    std::int64_t frames() const;
    bool exact() const;
    std::string format() const;
    // More than 16 bits, float or a lossy code: reducing it rounds.
    bool finer() const;
    bool dithered() const;
    // Set when the header promises more than the file holds: what it promises.
    std::optional<std::int64_t> promised() const;
    std::vector<tag> tags() const;
    // Why the decoder stopped before the end of a damaged stream, once it has.
    std::optional<std::string> damaged() const;

    // Decodes the whole input into an unnamed 16-bit file of `spooldir`, so
    // that frames() is exact; stops (false) when `stop` says so, or once
    // more than `most` frames came. Throws failure(EXIT_INPUT).
    bool spool(int spooldir, std::int64_t most, const std::function<bool()>& stop);

    // Up to `n` frames of 16-bit samples; fewer only at the end. Throws
    // failure(EXIT_INPUT).
    std::int64_t read(std::int16_t* out, std::int64_t n);
    // 16-bit PCM in a container that holds it interleaved as it is (WAV,
    // AIFF, CAF, ...): readplain() hands the samples over as they lie, in
    // the file's byte order, plainbigendian() or not (libsndfile still
    // decides where they are and where they end). A big-endian one is the
    // worker's own stream; a little-endian one needs only a swap.
    bool plain16() const;
    bool plainbigendian() const;
    std::int64_t readplain(std::uint16_t* out, std::int64_t n);
    // A big-endian one in a file that holds its `bytes` of samples, none
    // read yet, is the worker's source as it lies: the descriptor, and the
    // offset of the samples in it.
    std::optional<std::pair<int, std::int64_t>> inplace(std::int64_t bytes) const;
    // Samples the conversion to 16 bits had to clip (infinities too), and
    // NaN samples it took as silence.
    std::uint64_t clipped() const;
    std::uint64_t nans() const;

private:
    std::unique_ptr<readerstate> s_;
};

struct writerstate;

// Where an encoder writes: a seekable file (a temporary, or standard output
// on a file from `base` on), or a stream (a pipe, a FIFO, a device) that gets
// the file front to back as it is made.
struct sink {
    int fd = -1;
    off_t base = 0;
    bool stream = false;
    std::int64_t frames = 0;                    // the stream's length, for its header
    const std::atomic<bool>* cancel = nullptr;  // ends a write to a stream no one reads
};

// Whether `f` can be written to a stream: libsndfile writes it in order by
// itself (FLAC, Ogg, MP3), or its header can be made before the samples.
bool streamable(const formatinfo& f, int channels, int rate, const std::vector<tag>& tags);

class encoder {
public:
    // Writes `to` with libsndfile; refuses here, before any sample, what the
    // format cannot take. Given the worker's 54 header bytes, a 16-bit AIFF
    // without tags is the worker's stream itself, written as it comes
    // (asitcomes(), writeraw()). Nothing reaches `to` before the first
    // samples. Throws failure(EXIT_OUTPUT).
    encoder(const sink& to, const formatinfo& f, int channels, int rate, const std::vector<tag>& tags,
            const std::string& name, const std::uint8_t* aiffhead = nullptr);
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder();

    // Throws failure(EXIT_OUTPUT) on any failed write, whatever the format's
    // own writer reports.
    void write(const std::int16_t* samples, std::int64_t frames);
    // Samples finer than 16 bits, left-justified in 32 (libsndfile's ints).
    void writewide(const std::int32_t* samples, std::int64_t frames);
    bool asitcomes() const;
    void writeraw(const std::uint16_t* bigendian, std::int64_t frames);
    // Or the worker writes that stream into the file itself: `frames` more
    // frames are there now (starts writing them back, as writeraw() does).
    void writtenthere(std::int64_t frames);
    // Of those, the file keeps its first `frames`: the worker's stream is
    // cut there, its header made to say so. Throws failure(EXIT_OUTPUT).
    void keepthere(std::int64_t frames);
    // A stream whose header, written first, states its length.
    bool promiseslength() const;
    // Ends the stream and, for a file, reads back what it holds: `frames`
    // frames of this format. Returns the size written. Throws
    // failure(EXIT_OUTPUT).
    off_t finish(std::int64_t frames);
    std::int64_t emitted() const;  // bytes so far

private:
    std::unique_ptr<writerstate> s_;
};

}  // namespace vaultrine::cli
