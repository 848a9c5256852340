/*
 * Recognises MPEG audio, bare or inside a RIFF/WAVE container, and decodes it to interleaved
 * doubles through libmpg123. Two free functions probe the headers; the byte range the second one
 * finds can be passed to the reader's constructor, which then confines the decoder to it. The
 * constructor settles rate, channels and encoding once, and read() bases its buffer arithmetic on
 * them. The decoder pulls its bytes through two callbacks that keep a position of their own. An
 * error or a change of format ends the stream and leaves its reason in the shared state for
 * damage().
 */
#include "cli/mpeg.h"

#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "cli/failure.h"

namespace vaultrine::cli {

namespace {

// pread may deliver less than asked, so the loop goes on from `done` until `n` bytes are in. End
// of file counts as failure, so a file shorter than a header is not recognised.
bool pullall(int fd, unsigned char* to, std::size_t n, off_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, n - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A frame header of layer I, II or III in any MPEG version.
bool frameheader(const unsigned char* h) {
    // Version 1, layer 0, bitrate index 15 and sample rate index 3 are reserved or invalid;
    // refusing them weeds out chance matches of the eleven sync bits. FF FB 90 passes: version 3,
    // layer 1 (which means Layer III), bitrate index 9, rate index 0.
    const int version = (h[1] >> 3) & 3;
    const int layer = (h[1] >> 1) & 3;
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && version != 1 && layer != 0 && (h[2] >> 4) != 15 &&
           ((h[2] >> 2) & 3) != 3;
}

// libmpg123 reads through the descriptor we hold, from a position of its own.
// Within `base` .. `base` + `length` of the file when `length` is set.
struct source {
    int fd = -1;
    off_t at = 0;
    off_t base = 0;
    std::optional<off_t> length;
};

ssize_t sourceread(void* handle, void* to, size_t n) {
    auto* s = static_cast<source*>(handle);
    // Makes the range look like a whole file: with length 1000 and `at` 900, a request for 4096
    // bytes becomes 100 and the next one returns 0, end of file. The lower bound of 0 covers a
    // seek past the end.
    if (s->length) n = static_cast<size_t>(std::clamp<off_t>(*s->length - s->at, 0, static_cast<off_t>(n)));
    if (n == 0) return 0;
    for (;;) {
        const ssize_t got = ::pread(s->fd, to, n, s->base + s->at);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) s->at += got;
        return got;
    }
}

off_t sourceseek(void* handle, off_t offset, int whence) {
    auto* s = static_cast<source*>(handle);
    off_t to = offset;
    if (whence == SEEK_CUR) to = s->at + offset;
    if (whence == SEEK_END) {
        // fstat, not lseek: the descriptor's offset may be shared (standard input).
        struct stat st {};
        if (!s->length && ::fstat(s->fd, &st) != 0) return -1;
        to = (s->length ? *s->length : st.st_size) + offset;
    }
    // A refused seek leaves `at` as it was. A target past the end is accepted, and the next read
    // reports end of file.
    if (to < 0) return -1;
    s->at = to;
    return to;
}

void initonce() {
    static std::once_flag done;
    std::call_once(done, [] { mpg123_init(); });
}

std::string text(const mpg123_string* s) {
    if (s == nullptr || s->p == nullptr || s->fill == 0) return {};
    return std::string(s->p, ::strnlen(s->p, s->fill));
}

// libmpg123's message as a clause of ours: "failed to find valid MPEG data
// within limit on resync".
std::string plaintext(std::string s) {
    // The suffix goes first, so that the full stop before it becomes the last character for the
    // loop below: "Bad thing. (code 7)" ends as "bad thing".
    if (const std::size_t code = s.rfind(" (code "); code != std::string::npos) s.erase(code);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    // Two capitals in a row are taken for an acronym and kept, as in "ID3".
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
    return s;
}

}  // namespace

struct mpegstate {
    std::string name;
    // libmpg123 holds a pointer to this member, so the state must not move; the reader keeps it
    // behind a unique_ptr. The destructor's body closes the handle while `in` still exists.
    source in;
    mpg123_handle* h = nullptr;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    int layer = 3;
    bool ended = false;
    std::optional<std::string> damage;
    std::vector<unsigned char> bytes;

    ~mpegstate() {
        if (h != nullptr) {
            mpg123_close(h);
            mpg123_delete(h);
        }
    }
};

bool startsmpeg(int fd) {
    unsigned char head[10];
    off_t at = 0;
    if (!pullall(fd, head, sizeof head, 0)) return false;
    if (std::memcmp(head, "ID3", 3) == 0) {
        // Seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257. The size leaves out the ten-byte
        // header and the footer that flag 0x10 announces, so the first frame is looked for at 267,
        // or at 277 with a footer.
        const off_t size = (head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f);
        at = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
        if (!pullall(fd, head, 4, at)) return false;
    }
    return frameheader(head);
}

std::optional<byterange> wavmpegdata(int fd) {
    unsigned char head[12];
    if (!pullall(fd, head, sizeof head, 0) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto le = [](const unsigned char* p, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
        return v;
    };
    bool mpeg = false;
    // The chunks in order, each padded to an even length; a bounded walk.
    off_t at = 12;
    for (int chunks = 0; chunks < 1000 && at + 8 <= st.st_size; ++chunks) {
        unsigned char chunk[10];
        if (!pullall(fd, chunk, 8, at)) return std::nullopt;
        const off_t size = le(chunk + 4, 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 2 || !pullall(fd, chunk + 8, 2, at + 8)) return std::nullopt;
            mpeg = le(chunk + 8, 2) == 0x55;
            if (!mpeg) return std::nullopt;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!mpeg) return std::nullopt;
            // The stated size is cut to what the file holds: 0xFFFFFFFF in a file of 5044 bytes,
            // with the data at 44, gives 5000.
            return byterange{at + 8, std::min<off_t>(size, st.st_size - (at + 8))};
        }
        // The size does not count the pad byte: a chunk of 15 bytes at 12 puts the next at 12 + 8
        // + 15 + 1 = 36.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

mpegreader::mpegreader(int fd, const std::string& name, std::optional<byterange> within)
    : s_(std::make_unique<mpegstate>()) {
    initonce();
    mpegstate& s = *s_;
    s.name = name;
    s.in.fd = fd;
    if (within) {
        s.in.base = within->at;
        s.in.length = within->length;
    }
    int err = MPG123_OK;
    s.h = mpg123_new(nullptr, &err);
    if (s.h == nullptr) throw failure(EXIT_INPUT, "cannot read " + name + ": " + mpg123_plain_strerror(err));
    const auto fail = [&](const std::string& why) { throw failure(EXIT_INPUT, "cannot read " + name + ": " + why); };
    // Quiet: its complaints reach the user as our lines, or not at all.
    // The rest as libsndfile asks for it, so that the samples are the same.
    mpg123_param(s.h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_NO_FRANKENSTEIN, 0);
    mpg123_param(s.h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    // Starts from an empty format table and then allows mono and stereo floats at the rates the
    // library lists, which leaves the decoder no integer encoding to choose.
    mpg123_format_none(s.h);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(s.h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32 | MPG123_ENC_FLOAT_64);
    }
    // The callbacks must be in place before the open, which already reads through them. No cleanup
    // callback is given, because the descriptor stays the caller's.
    if (mpg123_replace_reader_handle(s.h, sourceread, sourceseek, nullptr) != MPG123_OK ||
        mpg123_open_handle(s.h, &s.in) != MPG123_OK) {
        fail(plaintext(mpg123_plain_strerror(mpg123_errcode(s.h))));
    }
    if (mpg123_getformat(s.h, &s.rate, &s.channels, &s.encoding) != MPG123_OK) {
        fail("no MPEG audio found");
    }
    if (s.encoding != MPG123_ENC_FLOAT_32 && s.encoding != MPG123_ENC_FLOAT_64) fail("libmpg123 decodes no floats here");
    mpg123_frameinfo info{};
    if (mpg123_info(s.h, &info) == MPG123_OK) s.layer = info.layer;
}

mpegreader::~mpegreader() = default;

int mpegreader::rate() const { return static_cast<int>(s_->rate); }
int mpegreader::channels() const { return s_->channels; }
int mpegreader::layer() const { return s_->layer; }

std::int64_t mpegreader::frames() const {
    const off_t n = mpg123_length(s_->h);
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
}

const std::optional<std::string>& mpegreader::damage() const { return s_->damage; }

// A count below `n` means the stream is over, since the loop stops early only once `ended` is set;
// later calls then return 0. `out` must have room for `n` times channels() values.
std::int64_t mpegreader::read(double* out, std::int64_t n) {
    mpegstate& s = *s_;
    const std::size_t width = s.encoding == MPG123_ENC_FLOAT_64 ? 8 : 4;
    const std::size_t framebytes = width * static_cast<std::size_t>(s.channels);
    std::int64_t done = 0;
    while (done < n && !s.ended) {
        // Sized to the frames still wanted, so the decoder cannot deliver more than fits in `out`:
        // 1000 stereo frames of 32-bit floats make 8000 bytes.
        s.bytes.resize(static_cast<std::size_t>(n - done) * framebytes);
        std::size_t got = 0;
        const int rc = mpg123_read(s.h, s.bytes.data(), s.bytes.size(), &got);
        const std::size_t frames = got / framebytes;
        // The samples are copied before `rc` is looked at, so frames that arrive together with an
        // error or the end are kept.
        for (std::size_t i = 0; i < frames * static_cast<std::size_t>(s.channels); ++i) {
            double v;
            if (width == 4) {
                float f;
                std::memcpy(&f, s.bytes.data() + i * 4, 4);
                v = f;
            } else {
                std::memcpy(&v, s.bytes.data() + i * 8, 8);
            }
            out[static_cast<std::size_t>(done) * static_cast<std::size_t>(s.channels) + i] = v;
        }
        done += static_cast<std::int64_t>(frames);
        if (rc == MPG123_DONE) {
            s.ended = true;
        } else if (rc == MPG123_NEW_FORMAT) {
            // A notice that repeats the known format is passed over. A real difference has to end
            // the stream, because `framebytes` and the caller's buffer rest on the constructor's
            // values.
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(s.h, &rate, &channels, &encoding);
            if (rate != s.rate || channels != s.channels || encoding != s.encoding) {
                s.damage = "its format changes midway";
                s.ended = true;
            }
        } else if (rc != MPG123_OK) {
            s.damage = plaintext(mpg123_plain_strerror(mpg123_errcode(s.h)));
            s.ended = true;
        } else if (got == 0) {
            // Success without any bytes would otherwise keep the loop spinning.
            s.ended = true;
        }
    }
    return done;
}

std::vector<tag> mpegreader::tags() const {
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    std::map<int, std::string> found;
    if ((mpg123_meta_check(s_->h) & MPG123_ID3) == 0 || mpg123_id3(s_->h, &v1, &v2) != MPG123_OK || v2 == nullptr) {
        return {};
    }
    static const std::map<std::string, int> names = {
        {"TIT2", SF_STR_TITLE}, {"TPE1", SF_STR_ARTIST},      {"TALB", SF_STR_ALBUM}, {"TSSE", SF_STR_SOFTWARE},
        {"TRCK", SF_STR_TRACKNUMBER}, {"TCON", SF_STR_GENRE}, {"TYER", SF_STR_DATE},  {"TDRC", SF_STR_DATE},
    };
    for (std::size_t i = 0; i < v2->texts; ++i) {
        const auto at = names.find(std::string(v2->text[i].id, 4));
        if (at == names.end()) continue;
        // emplace keeps the first text of a kind, so of TYER and TDRC the one that comes first in
        // the tag gives the date. An empty text does not take the place.
        if (std::string t = text(&v2->text[i].text); !t.empty()) found.emplace(at->second, t);
    }
    if (std::string c = text(v2->comment); !c.empty()) found.emplace(SF_STR_COMMENT, c);
    std::vector<tag> out;
    for (const auto& [id, t] : found) out.push_back({id, t});
    return out;
}

}  // namespace vaultrine::cli
