#include "cli/audio.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "cli/failure.h"
#include "cli/formats.h"
#include "cli/mpeg.h"
#include "cli/quantize.h"
#include "cli/streamlayout.h"
#include "cli/types.h"
#include "controller/aiff.h"

namespace vaultrine::cli {

std::mutex& sfopening() {
    static std::mutex m;
    return m;
}

namespace {

// Also the size of the buffers in decoder::wide and spool(), so a single read into them must not
// ask for more frames than this.
constexpr sf_count_t CHUNK = 16384;  // frames per libsndfile call

// Only ASCII letters change, whatever the locale; other bytes, UTF-8 included, pass through as
// they are.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}


// The format word a type or extension names: its container with the code
// our 16-bit samples get in it. 0 for none.
int formatofname(std::string name) {
    const audioformat* f = formatnamed(name);
    return f == nullptr ? 0 : f->major | f->codec;
}

bool lossycode(int format) { return codecof(format).lossy; }

bool fits16(int format) { return codecof(format).exact16; }

int bytespersample(int format) { return codecof(format).bytes; }

// Where the container's own size fields end.
std::int64_t containerlimit(int format) {
    const audioformat* f = formatof(format);
    return f == nullptr ? std::numeric_limits<std::int64_t>::max() : f->sizelimit;
}

// libsndfile's virtual I/O over a descriptor we hold, so that every failed
// write is seen here, whatever the format's writer makes of it. A stream
// (a pipe, a FIFO, a device) is written front to back: it seeks nowhere but
// where it stands.
struct fdio {
    // Borrowed: an fdio does not close it.
    int fd = -1;
    // Position as libsndfile sees it, counted from `base`. The descriptor's own offset plays no
    // part except for streams.
    sf_count_t at = 0;
    // The furthest byte written, also from `base`. Going back to rewrite a header does not lower
    // it.
    sf_count_t end = 0;
    // The first errno of a failed write, and it sticks: putall() sends nothing more once it is
    // set, so it can be checked after several writes or after sf_close().
    int error = 0;
    sf_count_t flushed = 0;  // written back up to here, or on its way
    bool stream = false;
    const std::atomic<bool>* cancel = nullptr;  // ends a write the reader does not take
    sf_count_t base = 0;  // where the file starts in the descriptor's file
    // An MP3 stream's first frame, held until it shows whether it is the
    // placeholder LAME leaves for the tag it writes there at the end by
    // seeking back. Left as it is, a frame of nothing, it would sound as
    // silence: a stream goes without the tag, as ffmpeg writes none to a pipe.
    bool holdfirstframe = false;
    std::vector<std::uint8_t> held;
};

// The length of the MPEG Layer III frame whose header starts `h`, or 0.
std::size_t layer3frame(const std::uint8_t* h) {
    // Needs the eleven sync bits set and the layer bits at 01, which stand for Layer III. Only the
    // first three bytes are read.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1) return 0;
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int rateindex = (h[2] >> 2) & 3;
    const int bitindex = h[2] >> 4;
    // Version 1 and rate index 3 are reserved and bit rate index 15 is invalid. Index 0 is free
    // format, whose length the header does not tell.
    if (version == 1 || rateindex == 3 || bitindex == 0 || bitindex == 15) return 0;
    static const int mpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int mpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int rates[] = {44100, 48000, 32000};
    const int kbps = version == 3 ? mpeg1[bitindex] : mpeg2[bitindex];
    // MPEG-2 halves the base rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    const int rate = rates[rateindex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int padding = (h[2] >> 1) & 1;
    // A frame is 1152 samples in MPEG-1 and 576 in the others, hence 144000 or 72000 times kbps
    // over the rate. At 128 kbps and 44100 Hz that is 417 after the integer division, or 418 with
    // the padding byte.
    return static_cast<std::size_t>((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

// Starts writing back what is done, piece by piece, so that the fsync at
// the end waits for the last piece only, not for the whole file.
constexpr sf_count_t WRITEBACK = 8 << 20;

void writeback(fdio* io) {
    // The last 8 MiB are always held back. With nothing flushed yet, the first call to act is at
    // 16 MiB and starts the first 8 MiB; the next acts at 24 MiB. The result of the call is not
    // looked at, since it only starts the work early.
    if (io->end - io->flushed >= 2 * WRITEBACK) {
        const sf_count_t upto = io->end - WRITEBACK;  // libsndfile may still go back to a header
        ::sync_file_range(io->fd, io->base + io->flushed, upto - io->flushed, SYNC_FILE_RANGE_WRITE);
        io->flushed = upto;
    }
}

// A stream has no size to ask for, so what was written stands for it. For a file the larger of the
// two counts: a fresh fdio used for reading has `end` at 0 and relies on fstat.
sf_count_t iolength(void* u) {
    auto* io = static_cast<fdio*>(u);
    if (io->stream) return io->end;
    struct stat st {};
    if (::fstat(io->fd, &st) != 0) return -1;
    return std::max<sf_count_t>(st.st_size - io->base, io->end);
}

sf_count_t ioseek(sf_count_t offset, int whence, void* u) {
    auto* io = static_cast<fdio*>(u);
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to = io->at + offset;
    if (whence == SEEK_END) to = iolength(u) + offset;
    // A stream accepts a seek to where it already stands, so that harmless repositioning succeeds,
    // and refuses any other. A refused seek leaves `at` unchanged.
    if (to < 0 || (io->stream && to != io->at)) return -1;
    io->at = to;
    return to;
}

sf_count_t ioread(void* ptr, sf_count_t count, void* u) {
    auto* io = static_cast<fdio*>(u);
    // A stream is write only, so a read finds nothing.
    if (io->stream) return 0;
    sf_count_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's own offset alone, so `at` is the only position that
        // counts, even when two fdio share a descriptor as in finish().
        const ssize_t got = ::pread(io->fd, static_cast<char*>(ptr) + done, static_cast<std::size_t>(count - done),
                                    io->base + io->at);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and libsndfile gets the shorter count.
        if (got <= 0) break;
        done += got;
        io->at += got;
    }
    return done;
}

// All of it, at `offset`, or down the stream in order where `offset` is
// negative; what it took. A stop that interrupts a write ends it (EINTR).
sf_count_t putall(fdio* io, const void* ptr, sf_count_t count, off_t offset) {
    // A result below `count` comes only together with io->error, so callers may check the error
    // alone.
    sf_count_t done = 0;
    while (done < count && io->error == 0) {
        const char* from = static_cast<const char*>(ptr) + done;
        const auto size = static_cast<std::size_t>(count - done);
        const ssize_t put = offset < 0 ? ::write(io->fd, from, size) : ::pwrite(io->fd, from, size, offset + done);
        if (put < 0 && errno == EINTR) {
            // The flag is looked at only when a signal interrupts the call; without it the write
            // is simply tried again. Setting the error makes the loop condition end the loop after
            // the `continue`.
            if (io->cancel != nullptr && io->cancel->load(std::memory_order_relaxed)) io->error = EINTR;
            continue;
        }
        if (put <= 0) {
            // A write that takes nothing sets no errno and would repeat forever, so it is treated
            // as a full disk.
            io->error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += put;
    }
    return done;
}

// The negative offset selects write() over pwrite(), which a pipe would refuse.
sf_count_t streamout(fdio* io, const void* ptr, sf_count_t count) { return putall(io, ptr, count, -1); }

// The held first frame is dropped, or goes out, once it can be told
// (`all`: nothing more comes).
void releaseheld(fdio* io, bool all) {
    std::vector<std::uint8_t>& h = io->held;
    const std::size_t frame = h.size() >= 4 ? layer3frame(h.data()) : 0;
    // Keeps waiting while the header or the frame it announces is incomplete. Bytes that do not
    // start a Layer III frame give a length of 0 and go out as soon as four are there.
    if (!all && (h.size() < 4 || (frame > 0 && h.size() < frame))) return;
    io->holdfirstframe = false;
    std::size_t skip = 0;
    // The placeholder is a valid header with nothing but zero bytes after its first four. If the
    // frame is 417 bytes and 1000 are held, the first 417 are dropped and 583 go out; a frame with
    // a single non-zero byte is kept whole.
    if (frame > 0 && h.size() >= frame &&
        std::all_of(h.begin() + 4, h.begin() + static_cast<std::ptrdiff_t>(frame), [](std::uint8_t b) { return b == 0; })) {
        skip = frame;
    }
    streamout(io, h.data() + skip, static_cast<sf_count_t>(h.size() - skip));
    h.clear();
}

sf_count_t iowrite(const void* ptr, sf_count_t count, void* u) {
    auto* io = static_cast<fdio*>(u);
    if (io->stream) {
        // `at` is where libsndfile stands, whatever was held or dropped.
        sf_count_t done = count;
        // Held bytes are reported as written. libsndfile would take a smaller count for a failure,
        // and its position has to match what it handed over even if a frame is later dropped.
        if (io->holdfirstframe) {
            const auto* from = static_cast<const std::uint8_t*>(ptr);
            io->held.insert(io->held.end(), from, from + count);
            releaseheld(io, false);
        } else {
            done = streamout(io, ptr, count);
        }
        // Reports nothing written after an error, so that libsndfile sees the failure and `at`
        // does not move.
        if (io->error != 0) done = 0;
        io->at += done;
        io->end = io->at;
        return done;
    }
    const sf_count_t done = putall(io, ptr, count, static_cast<off_t>(io->base + io->at));
    io->at += done;
    // A rewrite of the header happens below `end`, so the maximum keeps the length from shrinking.
    io->end = std::max(io->end, io->at);
    writeback(io);
    return done;
}

sf_count_t iotell(void* u) { return static_cast<fdio*>(u)->at; }

// The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell. The first and last have
// the same signature, so swapping them would still compile.
SF_VIRTUAL_IO virtualio = {iolength, ioseek, ioread, iowrite, iotell};

// Drops the result of sf_close(). Where that result matters, finish() releases the pointer and
// closes it itself.
struct sndcloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile = std::unique_ptr<SNDFILE, sndcloser>;

// Copies a stream into an unnamed file, so that libsndfile may seek in it.
// Writes all of `data` into a spool; on failure closes it and throws.
void keep(int fd, const void* data, std::size_t size, const std::string& name) {
    // Appends at the descriptor's current offset. Since a failure closes `fd` here, the caller
    // must not close it again when this throws.
    const auto* at = static_cast<const char*>(data);
    for (std::size_t off = 0; off < size;) {
        const ssize_t put = ::write(fd, at + off, size - off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // Saved before close(), which may change errno.
            const int e = put < 0 ? errno : ENOSPC;
            ::close(fd);
            throw failure(EXIT_INPUT, "cannot keep " + name + " while it is read (" + std::strerror(e) +
                                          "; is the temporary directory full?)");
        }
        off += static_cast<std::size_t>(put);
    }
}

// More than any input one job can take, in its widest encoding.
constexpr std::int64_t STREAMLIMIT = std::int64_t{1} << 34;

// Whether a stream is audio its first bytes tell, this many of them. An
// MPEG stream (a frame, or an ID3 tag first, which may hold megabytes of
// cover art) is audio as far as they can tell, and its decoder would print
// its own complaints about a stream cut short: it is not looked at.
constexpr std::int64_t PROBEBYTES = 1 << 16;

bool looksmpeg(const unsigned char* head) {
    return std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
}

// The message libsndfile gives for what a spool holds so far, when it
// knows no format there; nothing when it does (or fails for another reason:
// the rest may yet be needed).
std::optional<std::string> unrecognised(int fd) {
    fdio io;
    io.fd = fd;
    SF_INFO info{};
    const std::lock_guard<std::mutex> held(sfopening());
    SNDFILE* f = sf_open_virtual(&virtualio, SFM_READ, &info, &io);
    if (f != nullptr) {
        sf_close(f);
        return std::nullopt;
    }
    if (sf_error(nullptr) != SF_ERR_UNRECOGNISED_FORMAT) return std::nullopt;
    return std::string(sf_strerror(nullptr));
}

// `probe`: a stream that is not audio is refused after its first bytes,
// not once it has filled the temporary directory.
int spoolstream(int from, int spooldir, const std::string& name, const std::function<bool()>& stop, bool probe) {
    const int fd = ::openat(spooldir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw failure(EXIT_INPUT, "cannot keep " + name + " while it is read: " + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    std::int64_t kept = 0;
    std::int64_t probeat = probe ? 0 : -1;  // 0: not yet known how far
    const auto looked = [&](bool ended) {
        if (probeat < 0 || (!ended && kept < probeat)) return;
        probeat = -1;
        if (const std::optional<std::string> why = unrecognised(fd)) {
            ::close(fd);
            throw failure(EXIT_INPUT, "cannot read " + name + ": " + *why);
        }
    };
    for (;;) {
        const ssize_t got = ::read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) {
            if (stop && stop()) {
                ::close(fd);
                throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written");
            }
            continue;
        }
        kept += got > 0 ? got : 0;
        if (kept > STREAMLIMIT) {
            ::close(fd);
            throw failure(EXIT_INPUT, name + " is too long: more than 16 GiB came, beyond what one run takes");
        }
        if (got < 0) {
            const int e = errno;
            ::close(fd);
            throw failure(EXIT_INPUT, "cannot read " + name + ": " + std::strerror(e));
        }
        if (got == 0) break;
        keep(fd, buf.data(), static_cast<std::size_t>(got), name);
        if (probeat == 0 && kept >= 3) {
            unsigned char head[3];
            probeat = ::pread(fd, head, sizeof head, 0) == sizeof head && looksmpeg(head) ? -1 : PROBEBYTES;
        }
        looked(false);
    }
    looked(true);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// What the header promised, from libsndfile's log of a short file:
// "data : 529200 (should be 99956)".
std::optional<std::int64_t> promisedbytes(SNDFILE* f) {
    // Zeroed, so that it reads as an empty string if the command puts nothing in it.
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    const std::string text = log;
    // The sample chunk is called "data" in WAV and "SSND" in AIFF.
    for (const char* chunk : {"data :", "SSND :"}) {
        const std::size_t at = text.find(chunk);
        if (at == std::string::npos) continue;
        const std::size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // A line without this note means the size in the header agreed with the file, so there is
        // no broken promise to report.
        if (line.find("should be") == std::string::npos) continue;
        // atoll skips the blanks and stops at the first non-digit, so the example above gives
        // 529200, the claimed size and not the real one.
        const long long claimed = std::atoll(line.c_str() + std::strlen(chunk));
        if (claimed > 0) return claimed;
    }
    return std::nullopt;
}

// The sizes a stream's writer leaves when it cannot know the length, which
// promise nothing: the most 32 bits hold (ffmpeg), sox's data chunk of a WAV
// and its SSND chunk of an AIFF.
bool unknownlength(std::int64_t claimed) {
    return claimed == 0xffffffff || claimed == 0x7ffff000 || claimed == 0x7f000008;
}

}  // namespace

std::string formatname(int format) {
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string out;
    // The codes are libsndfile's to name; a container it has and we do not, too.
    if (const audioformat* f = formatof(major.format)) {
        out = f->description;
    } else if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) {
        out = major.name;
    }
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
        out += std::string(out.empty() ? "" : ", ") + sub.name;
    }
    return out;
}

// A given type decides alone and the extension is not looked at. The two cases fail with different
// exit codes: EXIT_USAGE for a bad type, EXIT_OUTPUT for an extension that tells nothing.
formatinfo outputformatfor(const std::string& output, const std::string& type) {
    formatinfo f;
    if (!type.empty()) {
        f.format = formatofname(lower(type));
        if (f.format == 0) {
            throw failure(EXIT_USAGE, "-t " + type + ": not a format vaultrine writes (" + typenames() + ")");
        }
    } else {
        const std::size_t dot = output.find_last_of('.');
        const std::size_t slash = output.find_last_of('/');
        if (output == "-") throw failure(EXIT_USAGE, "standard output has no extension: name its format with -t TYPE");
        // The dot has to come after the last slash: "take.wav/out" has no extension, although it
        // contains a dot.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            f.format = formatofname(lower(output.substr(dot + 1)));
        }
        if (f.format == 0) {
            throw failure(EXIT_OUTPUT, "cannot tell a format from the extension of " + output +
                                           " (use .wav, .aiff, .flac, .ogg, ..., or -t TYPE)");
        }
    }
    f.name = formatname(f.format);
    f.lossy = lossycode(f.format);
    return f;
}

formatinfo atdepth(const formatinfo& f, int bits, const std::string& output) {
    if (bits == 16) return f;
    const audioformat* row = formatof(f.format);
    const int codec = row == nullptr ? 0 : codecfordepth(*row, bits);
    const std::string asked = " (-b " + std::to_string(bits) + ")";
    if (f.lossy) throw failure(EXIT_OUTPUT, output + ": " + f.name + " is lossy: it has no bit depth to set" + asked);
    if (codec == 0) {
        std::vector<std::string> held;
        for (const int b : {16, 24, 32}) {
            if (row != nullptr && codecfordepth(*row, b) != 0) held.push_back(std::to_string(b));
        }
        std::string list;
        for (std::size_t i = 0; i < held.size(); ++i) {
            list += (i == 0 ? "" : i + 1 == held.size() ? " or " : ", ") + held[i];
        }
        const std::string container = formatname(f.format & SF_FORMAT_TYPEMASK);
        throw failure(EXIT_OUTPUT, output + ": " + container + " holds " + (held.empty() ? "none of 16, 24 or 32" : list) +
                                       "-bit samples only" + asked);
    }
    formatinfo out = f;
    out.format = (f.format & SF_FORMAT_TYPEMASK) | codec;
    out.name = formatname(out.format);
    return out;
}

int inputformatfor(const std::string& type) {
    // 0 leaves it to libsndfile to find the format from the file itself; the decoder's constructor
    // treats 0 the same way.
    if (type.empty()) return 0;
    const int f = formatofname(lower(type));
    if (f == 0) throw failure(EXIT_USAGE, "-t " + type + ": not a format vaultrine reads (" + typenames() + ")");
    return f;
}

namespace {

// The rate a header of `format` gives back for `rate`, by writing one frame
// of it into memory and reading it again; 0 when that cannot be done.
int ratereadback(int format, int channels, int rate) {
    const int fd = ::memfd_create("vaultrine-rate", MFD_CLOEXEC);
    if (fd < 0) return 0;
    int back = 0;
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    const std::lock_guard<std::mutex> held(sfopening());
    if (SNDFILE* w = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE)) {
        const short frame[2] = {0, 0};
        sf_writef_short(w, frame, 1);
        sf_close(w);
        SF_INFO again{};
        if (::lseek(fd, 0, SEEK_SET) == 0) {
            if (SNDFILE* r = sf_open_fd(fd, SFM_READ, &again, SF_FALSE)) {
                back = again.samplerate;
                sf_close(r);
            }
        }
    }
    ::close(fd);
    return back;
}

}  // namespace

void checkcapacity(const formatinfo& f, const std::string& output, int channels, int rate, std::int64_t frames) {
    const audioformat* row = formatof(f.format);
    if (row != nullptr && !row->rates.empty() && std::find(row->rates.begin(), row->rates.end(), rate) == row->rates.end()) {
        std::string rates;
        for (std::size_t i = 0; i < row->rates.size(); ++i) {
            char khz[16];
            std::snprintf(khz, sizeof khz, "%g", row->rates[i] / 1000.0);  // 44.1, not 44
            rates += (i == 0 ? "" : i + 1 == row->rates.size() ? " or " : ", ") + std::string(khz);
        }
        // The nearest rate above, else the highest: nothing is lost going up.
        const auto above = std::find_if(row->rates.begin(), row->rates.end(), [rate](int r) { return r >= rate; });
        const int to = above != row->rates.end() ? *above : row->rates.back();
        throw failure(EXIT_OUTPUT, output + ": " + formatname(f.format & SF_FORMAT_SUBMASK) + " holds " + rates +
                                       " kHz only, and this audio is at " + std::to_string(rate) + " Hz (give -r " +
                                       std::to_string(to) + " to resample it, or choose another format)");
    }
    SF_INFO check{};
    check.channels = channels;
    check.samplerate = rate;
    check.format = f.format;
    if (!sf_format_check(&check) && row != nullptr && !row->holds16) {
        throw failure(EXIT_OUTPUT, formatname(f.format & SF_FORMAT_TYPEMASK) + " holds no 16-bit PCM, which is what " +
                                       "vaultrine writes (" + output + ")");
    }
    if (!sf_format_check(&check)) {
        throw failure(EXIT_OUTPUT, f.name + " cannot hold " + std::to_string(channels) + " channel(s) at " +
                                       std::to_string(rate) + " Hz (" + output + ")");
    }
    if (row != nullptr && row->roundsrate) {
        // Refused now, not after the whole render, when the file is read back.
        if (const int back = ratereadback(f.format, channels, rate); back != 0 && back != rate) {
            // The nearest usual rate above that it keeps, else the highest.
            int to = 0;
            for (const int usual : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000}) {
                if (ratereadback(f.format, channels, usual) != usual) continue;
                to = usual;
                if (usual >= rate) break;
            }
            throw failure(EXIT_OUTPUT, output + ": " + std::string(row->description) + " cannot hold " +
                                           std::to_string(rate) + " Hz exactly (it would read back as " +
                                           std::to_string(back) + " Hz): " +
                                           (to != 0 ? "give -r " + std::to_string(to) + " to resample it, or " : "") +
                                           "choose another format");
        }
    }
    const int samplebytes = std::max(bytespersample(f.format), 2);
    const std::int64_t bytes = frames * channels * samplebytes;
    const std::int64_t limit = containerlimit(f.format);
    if (bytes > limit) {
        const double hours = static_cast<double>(limit) / (channels * static_cast<double>(samplebytes) * rate) / 3600.0;
        char why[256];
        std::snprintf(why, sizeof why,
                      "%s holds at most %.0f GiB, %.2f h of this audio; the result is %.2f h: use .w64, .rf64, .caf "
                      "or .flac",
                      f.name.c_str(), std::ldexp(static_cast<double>(limit), -30), hours,
                      static_cast<double>(frames) / rate / 3600.0);
        throw failure(EXIT_OUTPUT, output + ": " + why);
    }
}

struct readerstate {
    std::string name;
    int fd = -1;          // INPUT, or the copy of a stream
    int source = -1;      // INPUT itself when it was copied
    fdio io;
    sndfile file;                       // or, for MPEG audio:
    std::unique_ptr<mpegreader> mpeg;
    SF_INFO info{};
    // Whether info.frames can be relied on as the true length.
    bool exact = false;
    // The source is wider than 16 bits, so read() goes through `wide` and `conv`.
    bool finer = false;
    bool dither = false;
    // In frames; set only if the header claims more than libsndfile found.
    std::optional<std::int64_t> promised;
    std::optional<quantizer> conv;
    std::vector<double> wide;
    int spool = -1;       // decoded 16-bit samples, once spooled
    std::int64_t spooled = 0;
    std::int64_t at = 0;  // frames handed out
    sf_count_t samplesat = 0;  // where libsndfile stood once it had read the header

    ~readerstate() {
        // libsndfile goes first, as closing it may still use the callbacks and with them `fd`.
        file.reset();
        if (fd >= 0) ::close(fd);
        if (source >= 0) ::close(source);
        if (spool >= 0) ::close(spool);
    }
};

decoder::decoder(int fd, const std::string& name, int type, int spooldir, bool dither,
                 const std::function<bool()>& stop) {
    struct stat st {};
    const bool seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int readfd = fd;
    int source = -1;
    if (!seekable) {
        source = fd;
        try {
            readfd = spoolstream(fd, spooldir, name, stop, type == 0);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    s_ = std::make_unique<readerstate>();
    s_->name = name;
    s_->fd = readfd;
    s_->source = source;
    s_->io = fdio{};
    s_->io.fd = readfd;
    SF_INFO& info = s_->info;
    if (type != 0) {
        info.format = type;
        info.samplerate = 44100;
        info.channels = 2;
    }
    // MPEG audio, bare or in a WAV, is libmpg123's: libsndfile's use of it
    // would print its complaints.
    const std::optional<byterange> inwav = type == 0 || (type & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV
                                               ? wavmpegdata(readfd)
                                               : std::nullopt;
    const bool mpeg = inwav || (type == 0 ? startsmpeg(readfd) : (type & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG);
    SNDFILE* f = nullptr;
    if (mpeg) {
        s_->mpeg = std::make_unique<mpegreader>(readfd, name, inwav);
        static const int layers[] = {SF_FORMAT_MPEG_LAYER_I, SF_FORMAT_MPEG_LAYER_II, SF_FORMAT_MPEG_LAYER_III};
        info.format = (inwav ? SF_FORMAT_WAV : SF_FORMAT_MPEG) | layers[std::clamp(s_->mpeg->layer(), 1, 3) - 1];
        info.samplerate = s_->mpeg->rate();
        info.channels = s_->mpeg->channels();
        info.frames = std::max<std::int64_t>(s_->mpeg->frames(), 0);
    } else {
        std::unique_lock<std::mutex> held(sfopening());
        f = sf_open_virtual(&virtualio, SFM_READ, &info, &s_->io);
        if (f == nullptr) throw failure(EXIT_INPUT, "cannot read " + name + ": " + sf_strerror(nullptr));
        held.unlock();
        s_->file.reset(f);
    }
    s_->samplesat = s_->io.at;
    const bool wider = !fits16(info.format);
    s_->conv.emplace(std::max(info.channels, 1), dither && wider);
    s_->finer = wider;
    s_->dither = dither && wider;
    const audioformat* row = formatof(info.format);
    // MPEG's length is an estimate (or a WAV's fact chunk, which counts the
    // encoder's padding too) until it is decoded.
    s_->exact = !mpeg && info.frames >= 0 && info.frames < SF_COUNT_MAX / 16 && (row == nullptr || !row->estimatedlength);
    const auto bytes = f != nullptr ? promisedbytes(f) : std::nullopt;
    if (bytes && (seekable || !unknownlength(*bytes)) && bytespersample(info.format) > 0 && info.channels > 0) {
        const std::int64_t frames = *bytes / (bytespersample(info.format) * info.channels);
        if (frames > info.frames) s_->promised = frames;
    }
    if (info.channels > 0) s_->wide.resize(static_cast<std::size_t>(CHUNK * info.channels));
}

decoder::~decoder() = default;

int decoder::channels() const { return s_->info.channels; }
int decoder::rate() const { return s_->info.samplerate; }
// After spool() this is the number of frames really decoded, which is why exact() turns true then
// as well.
std::int64_t decoder::frames() const { return s_->spool >= 0 ? s_->spooled : s_->info.frames; }
bool decoder::exact() const { return s_->exact || s_->spool >= 0; }
std::string decoder::format() const { return formatname(s_->info.format); }
bool decoder::finer() const { return s_->finer || lossycode(s_->info.format); }
bool decoder::dithered() const { return s_->dither; }

bool decoder::plain16() const {
    const int f = s_->info.format;
    if (s_->spool >= 0 || (f & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return false;
    const audioformat* row = formatof(f);
    return row != nullptr && row->plain;
}

bool decoder::plainbigendian() const {
    // libsndfile knows whether its raw data is in the host's order.
    const bool swapped = sf_command(s_->file.get(), SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    // Needing a swap means the file's order is not the host's. On a little-endian host an AIFF
    // needs one, so this gives true, while a WAV needs none and gives false.
    return swapped == (std::endian::native == std::endian::little);
}

// Hands out the file's bytes without swapping them, so the caller needs plainbigendian() to know
// their order, and plain16() must hold. Returns fewer than `n` frames only at the end of the data.
std::int64_t decoder::readplain(std::uint16_t* out, std::int64_t n) {
    readerstate& s = *s_;
    const sf_count_t framebytes = 2 * s.info.channels;
    sf_count_t done = 0;
    while (done < n * framebytes) {
        const sf_count_t got = sf_read_raw(s.file.get(), reinterpret_cast<char*>(out) + done, n * framebytes - done);
        if (got <= 0) {
            if (sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
                throw failure(EXIT_INPUT, "cannot read " + s.name + ": " + sf_strerror(s.file.get()));
            }
            break;
        }
        done += got;
    }
    // Moving `at` also makes inplace() refuse from here on, since the data no longer starts at the
    // first frame.
    s.at += done / framebytes;
    return done / framebytes;
}

// Lets a caller read the samples straight from the descriptor, given with the byte offset where
// they begin. It needs big-endian 16-bit samples, nothing read so far, at least `bytes` left after
// the header and an offset that fits 32 bits. The descriptor still belongs to the decoder.
std::optional<std::pair<int, std::int64_t>> decoder::inplace(std::int64_t bytes) const {
    const readerstate& s = *s_;
    struct stat st {};
    // libsndfile reads raw samples from where it stands after the header,
    // as readplain() does: that is where they lie.
    if (!plain16() || !plainbigendian() || s.at != 0 || s.samplesat <= 0 || ::fstat(s.fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size - s.samplesat < bytes || s.samplesat > INT32_MAX) {
        return std::nullopt;
    }
    return std::pair<int, std::int64_t>{s.fd, s.samplesat};
}

std::optional<std::int64_t> decoder::promised() const { return s_->promised; }
std::uint64_t decoder::clipped() const { return static_cast<std::uint64_t>(s_->conv->counts().clipped); }
std::uint64_t decoder::nans() const { return static_cast<std::uint64_t>(s_->conv->counts().invalid); }

std::optional<std::string> decoder::damaged() const {
    return s_->mpeg ? s_->mpeg->damage() : std::nullopt;
}

std::vector<tag> decoder::tags() const {
    if (s_->mpeg) return s_->mpeg->tags();
    std::vector<tag> out;
    for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id) {
        const char* text = sf_get_string(s_->file.get(), id);
        if (text != nullptr && *text != '\0') out.push_back({id, text});
    }
    return out;
}

std::int64_t decoder::read(std::int16_t* out, std::int64_t n) {
    readerstate& s = *s_;
    const int ch = s.info.channels;
    if (s.spool >= 0) {
        const std::int64_t want = std::min(n, s.spooled - s.at);
        if (want <= 0) return 0;
        const std::size_t bytes = static_cast<std::size_t>(want * ch) * sizeof(std::int16_t);
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t got = ::pread(s.spool, reinterpret_cast<char*>(out) + done, bytes - done,
                                        static_cast<off_t>(s.at * ch * 2 + static_cast<std::int64_t>(done)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw failure(EXIT_INPUT, "cannot read back " + s.name + " from the temporary directory");
            done += static_cast<std::size_t>(got);
        }
        s.at += want;
        return want;
    }
    std::int64_t done = 0;
    while (done < n) {
        const sf_count_t want = std::min<sf_count_t>(CHUNK, n - done);
        sf_count_t got;
        if (s.mpeg) {
            got = s.mpeg->read(s.wide.data(), want);
            if (got > 0) s.conv->convert(s.wide.data(), out + done * ch, static_cast<std::size_t>(got));
        } else if (!s.finer) {
            got = sf_readf_short(s.file.get(), out + done * ch, want);
        } else {
            got = sf_readf_double(s.file.get(), s.wide.data(), want);
            if (got > 0) s.conv->convert(s.wide.data(), out + done * ch, static_cast<std::size_t>(got));
        }
        if (got <= 0) {
            if (s.file && sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
                throw failure(EXIT_INPUT, "cannot read " + s.name + ": " + sf_strerror(s.file.get()));
            }
            break;
        }
        done += got;
    }
    s.at += done;
    return done;
}

// Decodes the rest of the input to disk, so that its length becomes known and it can be read from
// the start. False has two meanings: `stop` asked to end, and nothing is kept, or more than `most`
// frames came, and frames() then shows the excess.
bool decoder::spool(int spooldir, std::int64_t most, const std::function<bool()>& stop) {
    readerstate& s = *s_;
    const int fd = ::openat(spooldir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw failure(EXIT_INPUT, "cannot keep " + s.name + " while it is read: " + std::strerror(errno));
    std::vector<std::int16_t> buf(static_cast<std::size_t>(CHUNK * s.info.channels));
    std::int64_t total = 0;
    for (;;) {
        if (stop && stop()) {
            ::close(fd);
            return false;
        }
        // s.spool must stay unset during this loop: read() would otherwise take its samples from
        // the spool being filled instead of the decoder.
        const std::int64_t got = read(buf.data(), CHUNK);
        if (got == 0) break;
        const std::size_t bytes = static_cast<std::size_t>(got * s.info.channels) * sizeof(std::int16_t);
        keep(fd, buf.data(), bytes, s.name);
        total += got;
        if (total > most) {
            s.spool = fd;
            s.spooled = total;
            return false;
        }
    }
    s.spool = fd;
    s.spooled = total;
    // Rewinds, so the next read() starts with the first spooled frame.
    s.at = 0;
    return true;
}

struct writerstate {
    std::string name;
    formatinfo format;
    int channels = 0;
    int rate = 0;
    fdio io;
    sndfile file;  // none when the samples are laid out here
    std::vector<std::uint8_t> head;  // goes out before the first sample
    std::vector<std::uint8_t> trail;
    bool laidout = false;           // head, the samples as words, trail
    bool bigendian = false;         // the words' order
    std::vector<std::uint8_t> words;
    bool widenshorts = false;       // 16-bit samples go to libsndfile as ints
    std::vector<std::int32_t> wide;
    std::int64_t written = 0;

    // Call it only with io.error set, as the message is made from it.
    void fail() const { throw failure(EXIT_OUTPUT, "cannot write " + name + ": " + std::strerror(io.error)); }
    void puthead() {
        // An empty head means it went out already or there is none, so calling this before each
        // write costs nothing and sends the header once.
        if (head.empty()) return;
        iowrite(head.data(), static_cast<sf_count_t>(head.size()), &io);
        head.clear();
        if (io.error != 0) fail();
    }
};

namespace {

// Formats libsndfile writes front to back by itself.
bool writesinorder(int format) {
    const audioformat* f = formatof(format);
    return f != nullptr && f->inorder;
}

}  // namespace

bool streamable(const formatinfo& f, int channels, int rate, const std::vector<tag>& tags) {
    // The layout is asked for with 0 frames just to learn whether one exists; the constructor asks
    // again with the real count.
    return writesinorder(f.format) || layoutfor(f.format, channels, rate, tags, 0).has_value();
}

namespace {

// The worker's destination already is this AIFF: its header, two zero
// bytes, big-endian samples.
bool workersown(const formatinfo& f, const std::vector<tag>& tags, const std::uint8_t* aiffhead) {
    const audioformat* row = formatof(f.format);
    return aiffhead != nullptr && tags.empty() && row != nullptr && row->workersown &&
           f.format == (row->major | row->codec);
}

}  // namespace

encoder::encoder(const sink& to, const formatinfo& f, int channels, int rate, const std::vector<tag>& tags,
                 const std::string& name, const std::uint8_t* aiffhead)
    : s_(std::make_unique<writerstate>()) {
    writerstate& s = *s_;
    s.name = name;
    s.format = f;
    s.channels = channels;
    s.rate = rate;
    s.io.fd = to.fd;
    s.io.stream = to.stream;
    s.io.cancel = to.cancel;
    s.io.base = to.base;
    const audioformat* row = formatof(f.format);
    s.io.holdfirstframe = to.stream && row != nullptr && row->tagframe;
    if (workersown(f, tags, aiffhead)) {
        s.head.assign(aiffhead, aiffhead + 54);
        s.head.insert(s.head.end(), 2, 0);
        return;
    }
    if (to.stream && !writesinorder(f.format)) {
        std::optional<streamlayout> l = layoutfor(f.format, channels, rate, tags, to.frames);
        if (!l) throw failure(EXIT_OUTPUT, "cannot write " + name + " as " + f.name + " front to back");
        s.head = std::move(l->head);
        s.trail = std::move(l->trail);
        s.bigendian = l->bigendian;
        s.laidout = true;
        return;
    }
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = f.format;
    std::unique_lock<std::mutex> held(sfopening());
    SNDFILE* file = sf_open_virtual(&virtualio, SFM_WRITE, &info, &s.io);
    if (file == nullptr) {
        throw failure(EXIT_OUTPUT, "cannot write " + name + " as " + f.name + ": " + sf_strerror(nullptr));
    }
    held.unlock();
    s.file.reset(file);
    s.widenshorts = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && info.channels == 2;
    for (const tag& t : tags) sf_set_string(file, t.id, t.text.c_str());  // where the format holds it
}

encoder::~encoder() = default;

void encoder::writewide(const std::int32_t* samples, std::int64_t frames) {
    writerstate& s = *s_;
    if (!s.file) throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": its samples are 16-bit words");
    if (sf_writef_int(s.file.get(), samples, frames) != frames || s.io.error != 0) {
        const std::string why = s.io.error != 0 ? std::strerror(s.io.error) : sf_strerror(s.file.get());
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": " + why);
    }
    s.written += frames;
}

// True when samples must come through writeraw() or writtenthere(); write() has neither a layout
// nor a libsndfile handle to work with then.
bool encoder::asitcomes() const { return !s_->file && !s_->laidout; }

// Only moves the account for frames that something else put into the file, header included;
// nothing is written here. The first call with 1000 stereo frames sets `end` to 56 + 4000 = 4056.
void encoder::writtenthere(std::int64_t frames) {
    writerstate& s = *s_;
    if (!s.head.empty()) {
        s.io.end = static_cast<sf_count_t>(s.head.size());
        // Emptied so that a later puthead() does not write the header a second time.
        s.head.clear();
    }
    s.written += frames;
    s.io.end += frames * s.channels * 2;
    s.io.at = s.io.end;
    writeback(&s.io);
}

void encoder::keepthere(std::int64_t frames) {
    writerstate& s = *s_;
    if (frames >= s.written) return;
    const sf_count_t end = s.io.end - (s.written - frames) * s.channels * 2;
    const auto head = controller::aiffheader(s.channels, frames, s.rate);
    if (::ftruncate(s.io.fd, s.io.base + end) != 0 ||
        ::pwrite(s.io.fd, head.data(), head.size(), s.io.base) != static_cast<ssize_t>(head.size())) {
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": " + std::strerror(errno));
    }
    s.written = frames;
    s.io.end = end;
    s.io.at = end;
    s.io.flushed = std::min(s.io.flushed, end);
}

bool encoder::promiseslength() const { return s_->io.stream && !s_->file; }

std::int64_t encoder::emitted() const { return s_->io.end; }

// The words go out untouched, so they must already be in the order the header announces.
void encoder::writeraw(const std::uint16_t* bigendian, std::int64_t frames) {
    writerstate& s = *s_;
    s.puthead();
    iowrite(bigendian, frames * s.channels * 2, &s.io);
    if (s.io.error != 0) s.fail();
    s.written += frames;
}

void encoder::write(const std::int16_t* samples, std::int64_t frames) {
    writerstate& s = *s_;
    if (s.laidout) {
        s.puthead();
        const auto count = static_cast<std::size_t>(frames * s.channels);
        s.words.resize(count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            const auto w = static_cast<std::uint16_t>(samples[i]);
            s.words[2 * i] = static_cast<std::uint8_t>(s.bigendian ? w >> 8 : w & 0xFF);
            s.words[2 * i + 1] = static_cast<std::uint8_t>(s.bigendian ? w & 0xFF : w >> 8);
        }
        iowrite(s.words.data(), static_cast<sf_count_t>(s.words.size()), &s.io);
        if (s.io.error != 0) s.fail();
        s.written += frames;
        return;
    }
    if (s.widenshorts) {
        // libsndfile's stereo MPEG writer of shorts hands LAME a stack
        // buffer the samples fill only in part, so noise is encoded; its
        // writer of ints gives LAME the same values.
        const auto count = static_cast<std::size_t>(frames * s.channels);
        s.wide.resize(count);
        for (std::size_t i = 0; i < count; ++i) s.wide[i] = static_cast<std::int32_t>(std::uint32_t{static_cast<std::uint16_t>(samples[i])} << 16);
        writewide(s.wide.data(), frames);
        return;
    }
    if (sf_writef_short(s.file.get(), samples, frames) != frames || s.io.error != 0) {
        const std::string why = s.io.error != 0 ? std::strerror(s.io.error) : sf_strerror(s.file.get());
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": " + why);
    }
    s.written += frames;
}

off_t encoder::finish(std::int64_t frames) {
    writerstate& s = *s_;
    if (!s.file) {
        s.puthead();
        if (!s.trail.empty()) iowrite(s.trail.data(), static_cast<sf_count_t>(s.trail.size()), &s.io);
    }
    const int closed = s.file ? sf_close(s.file.release()) : 0;
    if (s.io.holdfirstframe) releaseheld(&s.io, true);  // less than a frame in all
    if (closed != 0 || s.io.error != 0) {
        const std::string why = s.io.error != 0 ? std::strerror(s.io.error) : sf_error_number(closed);
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": " + why);
    }
    if (s.written != frames) {
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": " + std::to_string(s.written) + " of " +
                                       std::to_string(frames) + " frames came from the worker");
    }
    // What went down a stream is gone; its layout was proved before.
    if (s.io.stream) return static_cast<off_t>(s.io.end);
    // Read back what the file says it holds.
    fdio back;
    back.fd = s.io.fd;
    back.base = s.io.base;
    SF_INFO info{};
    if (const audioformat* row = formatof(s.format.format); row != nullptr && row->headerless) {
        // Raw samples cannot tell what they are.
        info.format = s.format.format;
        info.channels = s.channels;
        info.samplerate = s.rate;
    }
    std::unique_lock<std::mutex> opening(sfopening());
    sndfile check(sf_open_virtual(&virtualio, SFM_READ, &info, &back));
    if (!check) throw failure(EXIT_OUTPUT, "cannot read back " + s.name + ": " + sf_strerror(nullptr));
    opening.unlock();
    // Lossy codes may round the length up to their own frames.
    const bool lengthok = s.format.lossy ? info.frames >= frames - 2 * 1152 && info.frames <= frames + 4 * 1152
                                         : info.frames == frames;
    if (info.channels != s.channels || info.samplerate != s.rate || !lengthok) {
        const auto told = [](long long got, long long meant, const char* unit) {
            return std::to_string(got) + " " + unit + ", not " + std::to_string(meant);
        };
        throw failure(EXIT_OUTPUT, "cannot write " + s.name + ": reading it back gives " +
                                       (info.channels != s.channels ? told(info.channels, s.channels, "channels")
                                        : info.samplerate != s.rate ? told(info.samplerate, s.rate, "Hz")
                                                                    : told(info.frames, frames, "frames")));
    }
    return static_cast<off_t>(s.io.end);
}

}  // namespace vaultrine::cli
