// The formats table against libsndfile itself, wherever libsndfile knows
// the fact, and against the names the command prints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "cli/formats.h"
#include "controller/aiff.h"

namespace vaultrine::cli {
namespace {

// A file in memory; as a stream it seeks nowhere but where it stands and
// reads nothing back, as a pipe would.
struct memfile {
    // Grows as the write callback needs and never shrinks. openwrite does not clear it, so a test
    // starts each file with a fresh memfile.
    std::vector<std::uint8_t> bytes;
    // One position serves reads and writes alike. It may stand past the end of the bytes after a
    // seek.
    sf_count_t at = 0;
    bool stream = false;
};

// The callbacks stand in the order SF_VIRTUAL_IO declares them: length, seek, read, write, tell.
// Each gets the memfile as the user pointer that openwrite handed to sf_open_virtual.
SF_VIRTUAL_IO memio = {
    [](void* u) { return static_cast<sf_count_t>(static_cast<memfile*>(u)->bytes.size()); },
    [](sf_count_t offset, int whence, void* u) -> sf_count_t {
        auto* f = static_cast<memfile*>(u);
        // The offset counts from the start, the current position or the end: with 100 bytes held,
        // SEEK_END and -10 lead to 90.
        const sf_count_t to = (whence == SEEK_SET   ? 0
                               : whence == SEEK_CUR ? f->at
                                                    : static_cast<sf_count_t>(f->bytes.size())) +
                              offset;
        // A stream still answers a seek to where it stands, so asking for the position that way
        // works; any other move is refused and leaves the position alone.
        if (to < 0 || (f->stream && to != f->at)) return -1;
        f->at = to;
        return to;
    },
    [](void* ptr, sf_count_t count, void* u) -> sf_count_t {
        auto* f = static_cast<memfile*>(u);
        if (f->stream) return 0;
        // Clamped at both ends: 10 bytes with the position at 8 and 4 wanted give 2, and a
        // position past the end gives 0 instead of a negative count for memcpy.
        const sf_count_t n =
            std::max<sf_count_t>(0, std::min(count, static_cast<sf_count_t>(f->bytes.size()) - f->at));
        std::memcpy(ptr, f->bytes.data() + f->at, static_cast<std::size_t>(n));
        f->at += n;
        return n;
    },
    [](const void* ptr, sf_count_t count, void* u) -> sf_count_t {
        auto* f = static_cast<memfile*>(u);
        // Only a write that ends past the last byte makes the file longer, so a header rewritten
        // at the start replaces its bytes and keeps the samples after it. A gap left by a seek
        // past the end fills with zeros.
        const auto upto = static_cast<std::size_t>(f->at + count);
        if (f->bytes.size() < upto) f->bytes.resize(upto);
        std::memcpy(f->bytes.data() + f->at, ptr, static_cast<std::size_t>(count));
        f->at += count;
        return count;
    },
    [](void* u) { return static_cast<memfile*>(u)->at; },
};

// Owns one libsndfile handle and closes it at the end of its scope. Closing a written file may
// still write to its memfile, so the memfile has to be declared first and outlive this. A test
// that calls sf_close itself must set the handle to null, or it would be closed twice.
struct opened {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    ~opened() {
        if (file != nullptr) sf_close(file);
    }
};

bool openwrite(opened& o, memfile& f, int format, int channels, int rate) {
    f.at = 0;
    // An opened that is used again would otherwise carry over fields libsndfile filled in before.
    o.info = {};
    o.info.format = format;
    o.info.channels = channels;
    o.info.samplerate = rate;
    o.file = sf_open_virtual(&memio, SFM_WRITE, &o.info, &f);
    return o.file != nullptr;
}

// Reads `f` back as a file of format `row`, named as one: libsndfile 1.2
// does not know every MP3 by its first bytes, only by its name.
bool openread(opened& o, const memfile& f, const audioformat& row, int channels, int rate) {
    o.info = {};
    // A file without a header cannot tell its own shape, so the caller's is given. For the others
    // the info stays zero and libsndfile fills it from the file, which lets the tests compare what
    // it found.
    if (row.headerless) {
        o.info.format = row.major | row.codec;
        o.info.channels = channels;
        o.info.samplerate = rate;
    }
    std::string name = "/tmp/vaultrine-formats-XXXXXX." + std::string(row.extensions.front());
    // mkstemps replaces the six X's in place and must be told how long the tail after them is, dot
    // included: "wav" makes 3 + 1 = 4.
    const int fd = ::mkstemps(name.data(), static_cast<int>(row.extensions.front().size()) + 1);
    if (fd < 0) return false;
    const bool put = ::write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size());
    ::close(fd);
    // The name is removed right after this whether or not the open worked; an open file stays
    // readable through its handle without a name, so nothing is left in /tmp.
    if (put) o.file = sf_open(name.c_str(), SFM_READ, &o.info);
    ::unlink(name.c_str());
    return o.file != nullptr;
}

std::vector<std::int16_t> noise(std::size_t count) {
    // The fixed seed makes each call with the same count give the same samples, so a failure
    // repeats.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> d(-20000, 20000);
    std::vector<std::int16_t> out(count);
    for (std::int16_t& s : out) s = static_cast<std::int16_t>(d(gen));
    return out;
}

// A shape every container with 16-bit PCM takes: some hold one channel only.
int channelsfor(const audioformat& f) {
    SF_INFO i{};
    i.format = f.major | f.codec;
    i.channels = 2;
    // The question is asked at 48000 Hz, not at ratefor's rate, so a format that refuses stereo at
    // this rate is given one channel.
    i.samplerate = 48000;
    return sf_format_check(&i) ? 2 : 1;
}

// Formats that list no rates are taken to accept 44100 Hz; the others get the last rate in their
// list.
int ratefor(const audioformat& f) { return f.rates.empty() ? 44100 : f.rates.back(); }

// Rows with no name of their own go by their first extension in failure messages.
std::string label(const audioformat& f) { return f.name.empty() ? std::string(f.extensions.front()) : std::string(f.name); }

TEST(formats, every_container_libsndfile_has_is_a_row_named_as_libsndfile_names_it) {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<int> listed;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The field is an index going in and the format word coming out, so it is read only after
        // the command has succeeded.
        info.format = i;
        ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info), 0);
        SCOPED_TRACE(info.name);
        listed.push_back(info.format);
        std::vector<const audioformat*> rows;
        for (const audioformat& f : audioformats()) {
            // Rows with codecnamed set are left out, so a container may have more of those beside
            // the single row required here.
            if (f.major == info.format && !f.codecnamed) rows.push_back(&f);
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->description, info.name);
        EXPECT_EQ(rows[0]->libraryname, info.extension);
        // A bare container word, with no code in it, must lead to that same row.
        EXPECT_EQ(formatof(info.format), rows[0]);
    }
    for (const audioformat& f : audioformats()) {
        SCOPED_TRACE(label(f));
        EXPECT_FALSE(f.extensions.empty());
        if (f.major == 0) {
            EXPECT_TRUE(f.name.empty()) << "a name -t takes for a format libsndfile cannot write";
            EXPECT_FALSE(f.holds16);
        } else {
            // This is the other direction of the loop above: a row whose container libsndfile does
            // not list fails here.
            EXPECT_NE(std::find(listed.begin(), listed.end(), f.major), listed.end());
        }
    }
}

TEST(formats, the_code_of_each_row_is_one_its_container_takes_and_names) {
    for (const audioformat& f : audioformats()) {
        if (f.major == 0) continue;
        SCOPED_TRACE(label(f));
        const int format = f.major | f.codec;
        bool any = false;
        for (const int channels : {1, 2}) {
            for (const int rate : {8000, 16000, 22050, 44100, 48000, 96000}) {
                SF_INFO i{};
                i.format = format;
                i.channels = channels;
                i.samplerate = rate;
                // Twelve shapes are tried, two channel counts by six rates, and one accepted shape
                // is enough.
                any = any || sf_format_check(&i);
                // checkcapacity tells a shape the container cannot take from
                // no 16-bit PCM at all by the smallest shape.
                if (channels == 1 && rate == 8000) {
                    EXPECT_EQ(sf_format_check(&i) != 0, f.holds16);
                }
            }
        }
        EXPECT_EQ(any, f.holds16);
        // The full word, container and code together, must find this very row even where rows
        // share a container.
        EXPECT_EQ(formatof(format), &f);
        // Messages name a format word as libsndfile names its container and code.
        SF_FORMAT_INFO major{}, sub{};
        // libsndfile looks up a container or a code, not both in one word, hence two queries whose
        // names are then joined with a comma.
        major.format = f.major;
        sub.format = f.codec;
        ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major), 0);
        ASSERT_EQ(sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub), 0);
        EXPECT_EQ(formatname(format), std::string(major.name) + ", " + sub.name);
    }
}

TEST(formats, a_format_with_rates_of_its_own_is_written_at_those_only) {
    for (const audioformat& f : audioformats()) {
        if (f.rates.empty()) continue;
        SCOPED_TRACE(label(f));
        for (const int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000}) {
            memfile m;
            opened o;
            const bool taken = std::find(f.rates.begin(), f.rates.end(), rate) != f.rates.end();
            // libsndfile leaks the LAME encoder of an MPEG file it refuses to open.
            if (taken || f.major != SF_FORMAT_MPEG) {
                EXPECT_EQ(openwrite(o, m, f.major | f.codec, 2, rate), taken) << rate << " Hz";
            }
            const formatinfo info{f.major | f.codec, formatname(f.major | f.codec), codecof(f.codec).lossy};
            if (taken) {
                EXPECT_NO_THROW(checkcapacity(info, "o", 2, rate, 1000));
            } else {
                EXPECT_THROW(checkcapacity(info, "o", 2, rate, 1000), failure);
            }
        }
    }
}

// All the samples a file gives, to its end, whatever its header says.
std::vector<std::int16_t> readall(opened& o) {
    // The buffer holds 4096 frames, and the count returned is in frames too, so it is multiplied
    // by the channels to get samples. 9000 stereo frames come as 4096, 4096 and 808, the last
    // adding 1616 samples.
    std::vector<std::int16_t> out, buf(4096 * static_cast<std::size_t>(o.info.channels));
    for (sf_count_t got; (got = sf_readf_short(o.file, buf.data(), 4096)) > 0;) {
        out.insert(out.end(), buf.begin(), buf.begin() + got * o.info.channels);
    }
    return out;
}

TEST(formats, those_libsndfile_writes_in_order_come_whole_down_a_stream) {
    constexpr sf_count_t FRAMES = 9000;
    for (const audioformat& f : audioformats()) {
        if (!f.inorder) continue;
        SCOPED_TRACE(label(f));
        const std::vector<std::int16_t> in = noise(2 * FRAMES);
        memfile m;
        // Set before the file is opened, so the header too has to be written without seeking back.
        m.stream = true;
        {
            opened w;
            ASSERT_TRUE(openwrite(w, m, f.major | f.codec, 2, ratefor(f))) << sf_strerror(nullptr);
            ASSERT_EQ(sf_writef_short(w.file, in.data(), FRAMES), FRAMES);
            // Closed by hand because the destructor drops the result, and a failure to finish the
            // file would go unseen.
            EXPECT_EQ(sf_close(w.file), 0);
            w.file = nullptr;
        }
        m.stream = false;
        opened r;
        ASSERT_TRUE(openread(r, m, f, 2, ratefor(f))) << sf_strerror(nullptr);
        // The masks drop the byte-order bits, which libsndfile may report and the table's word
        // need not hold.
        EXPECT_EQ(r.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), f.major | f.codec);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.samplerate, ratefor(f));
        const std::vector<std::int16_t> back = readall(r);
        if (codecof(f.codec).lossy) {
            // Lossy codes round the length to their own frames, as far as
            // the encoder's read-back allows (an MP3 on a stream keeps LAME's
            // delay, which only its tag would undo).
            const auto frames = static_cast<sf_count_t>(back.size() / 2);
            // With 9000 frames written, anything from 6696 to 13608 passes.
            EXPECT_GE(frames, FRAMES - 2 * 1152);
            EXPECT_LE(frames, FRAMES + 4 * 1152);
        } else {
            EXPECT_EQ(back, in);
        }
    }
}

TEST(formats, plain_ones_hold_16_bit_samples_as_they_lie_and_the_workers_own_is_its_stream) {
    constexpr sf_count_t FRAMES = 300;
    const std::vector<std::int16_t> in = noise(2 * FRAMES);
    for (const audioformat& f : audioformats()) {
        if (!f.plain) continue;
        SCOPED_TRACE(label(f));
        memfile m;
        {
            // The inner scope closes the file before it is read back, so that its header is
            // complete.
            opened w;
            ASSERT_TRUE(openwrite(w, m, f.major | f.codec, 2, 44100));
            ASSERT_EQ(sf_writef_short(w.file, in.data(), FRAMES), FRAMES);
        }
        opened r;
        ASSERT_TRUE(openread(r, m, f, 2, 44100));
        std::vector<std::uint16_t> raw(in.size());
        // sf_read_raw counts bytes, not samples: the 600 samples here are 1200 bytes.
        ASSERT_EQ(sf_read_raw(r.file, raw.data(), static_cast<sf_count_t>(raw.size() * 2)),
                  static_cast<sf_count_t>(raw.size() * 2));
        // True when the file's byte order is not the host's, which lets one comparison serve both
        // orders.
        const bool swap = sf_command(r.file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // The shift happens in int, so the cast is what cuts off the high part: 0x1234 becomes
            // 0x123412 and then 0x3412.
            const auto w = swap ? static_cast<std::uint16_t>(raw[i] << 8 | raw[i] >> 8) : raw[i];
            ASSERT_EQ(static_cast<std::int16_t>(w), in[i]) << "sample " << i;
        }
    }
    // The worker writes its header, two zero bytes and big-endian samples.
    for (const audioformat& f : audioformats()) {
        if (!f.workersown) continue;
        SCOPED_TRACE(label(f));
        const auto head = controller::aiffheader(2, FRAMES, 44100);
        memfile m;
        m.bytes.assign(head.begin(), head.end());
        m.bytes.insert(m.bytes.end(), 2, 0);
        for (const std::int16_t s : in) {
            // Going through the unsigned type splits the bit pattern: -2 is 0xFFFE and goes out as
            // FF, FE.
            const auto w = static_cast<std::uint16_t>(s);
            m.bytes.push_back(static_cast<std::uint8_t>(w >> 8));
            m.bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
        }
        opened r;
        ASSERT_TRUE(openread(r, m, f, 2, ratefor(f))) << sf_strerror(nullptr);
        EXPECT_EQ(r.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), f.major | f.codec);
        // A reader that took the two zero bytes for a sample would shift everything by one and
        // fail here.
        EXPECT_EQ(readall(r), in);
    }
}

// An empty directory of its own as the current one, while it lives.
struct scratchdir {
    std::string path = "/tmp/vaultrine-formats-XXXXXX";
    // Opened as a member initializer, before the constructor body changes directory, so it refers
    // to the old one.
    int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    scratchdir() {
        // An empty path is the sign of failure; the test asserts on it before it writes anything.
        if (::mkdtemp(path.data()) == nullptr || ::chdir(path.c_str()) != 0) path.clear();
    }
    ~scratchdir() {
        // The process leaves the directory before it is deleted, and deletes nothing if it could
        // not get back.
        if (back >= 0 && ::fchdir(back) == 0) std::filesystem::remove_all(path);
        if (back >= 0) ::close(back);
    }
    bool empty() const { return std::filesystem::is_empty(path); }
};

TEST(formats, a_resource_fork_is_the_one_header_libsndfile_makes_by_name_beside_the_file) {
    for (const audioformat& f : audioformats()) {
        if (f.major == 0 || !f.holds16) continue;
        SCOPED_TRACE(label(f));
        // Has to exist before the file is opened, since a file libsndfile makes by a bare name
        // lands in the current directory.
        const scratchdir here;
        ASSERT_FALSE(here.path.empty());
        memfile m;
        bool whole = false;
        {
            opened w;
            if (openwrite(w, m, f.major | f.codec, channelsfor(f), ratefor(f))) {
                // Enough for 1000 frames of two channels; with one channel only the first half is
                // used.
                const std::vector<std::int16_t> in = noise(2 * 1000);
                whole = sf_writef_short(w.file, in.data(), 1000) == 1000 && sf_close(w.file) == 0;
                w.file = nullptr;
            }
        }
        opened r;
        if (whole) whole = openread(r, m, f, channelsfor(f), ratefor(f));
        EXPECT_EQ(whole, !f.resourcefork) << "made whole in memory";
        EXPECT_EQ(here.empty(), !f.resourcefork) << "something left in the current directory";
    }
}

TEST(formats, each_code_has_the_size_and_precision_libsndfile_gives_it) {
    int majors = 0, subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    // Full-scale noise in 32 bits: what a code keeps below the top 16 shows.
    std::vector<int> in(2000);
    std::mt19937 gen(11);
    // The division keeps the values within about 2^29 either way and leaves the low 16 bits busy.
    for (int& v : in) v = static_cast<int>(gen()) / 4;
    for (int s = 0; s < subtypes; ++s) {
        SF_FORMAT_INFO sub{};
        sub.format = s;
        sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &sub, sizeof sub);
        const audiocodec& c = codecof(sub.format);
        SCOPED_TRACE(sub.name);
        if (c.bytes > 0) {
            memfile m;
            opened w;
            // A raw file has no header, so its size is the samples times the bytes of each: 2000
            // samples in a 3-byte code make 6000. The file is closed before the size is compared,
            // so nothing is still waiting to be written.
            ASSERT_TRUE(openwrite(w, m, SF_FORMAT_RAW | sub.format, 1, 8000));
            sf_write_int(w.file, in.data(), static_cast<sf_count_t>(in.size()));
            sf_close(w.file);
            w.file = nullptr;
            EXPECT_EQ(m.bytes.size(), in.size() * static_cast<std::size_t>(c.bytes));
        }
        // The first container that writes it, read back as a file of it.
        bool written = false;
        for (const audioformat& f : audioformats()) {
            if (f.major == 0 || f.codecnamed || f.resourcefork || written) continue;
            // The second rate is tried only when the first does not get through both writing and
            // reading.
            for (const int rate : {8000, 48000}) {
                memfile m;
                {
                    opened w;
                    if (!openwrite(w, m, f.major | sub.format, 1, rate)) continue;
                    // Each early continue leaves the scope and so closes the file before the next
                    // attempt.
                    if (sf_write_int(w.file, in.data(), static_cast<sf_count_t>(in.size())) <= 0) continue;
                }
                opened r;
                if (!openread(r, m, f, 1, rate)) continue;
                std::vector<int> back(in.size());
                const sf_count_t got = sf_read_int(r.file, back.data(), static_cast<sf_count_t>(back.size()));
                if (got <= 0) continue;
                // Drops the zeros a short read left at the end of the buffer.
                back.resize(static_cast<std::size_t>(got));
                // Silence has no low bits either and would pass for a 16-bit code.
                ASSERT_TRUE(std::any_of(back.begin(), back.end(), [](int v) { return v != 0; })) << f.description;
                // sf_read_int puts a 16-bit sample in the top half, so 0x1234 reads as 0x12340000;
                // a bit set in the low half means the code holds more than 16 bits.
                const bool below = std::any_of(back.begin(), back.end(), [](int v) { return (v & 0xFFFF) != 0; });
                // 16-bit ALAC decodes exactly too, but has always been read
                // as the finer codes are, dithered: to change that is to
                // change what such an input gives.
                if (sub.format != SF_FORMAT_ALAC_16) {
                    EXPECT_EQ(c.exact16, !below) << "in " << f.description;
                }
                written = true;
                break;
            }
        }
        // Without this, a code the table describes could go unchecked because no container wrote
        // it. The remaining codes may have none.
        if (c.exact16 || c.bytes > 0) {
            EXPECT_TRUE(written);
        }
    }
}

TEST(formats, every_name_listed_finds_its_row_and_the_studio_saves_under_its_name) {
    const parsed listed = parsecommand(2, std::vector<const char*>{"vaultrine", "--list-types"}.data());
    std::istringstream lines(listed.print);
    std::size_t named = 0;
    for (std::string name; std::getline(lines, name);) {
        SCOPED_TRACE(name);
        const audioformat* f = formatnamed(name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name, name);
        // "-" has no extension, so the type name alone decides.
        EXPECT_EQ(outputformatfor("-", name).format, f->major | f->codec);
        EXPECT_EQ(outputformatfor("-", name).lossy, codecof(f->codec).lossy);
        EXPECT_EQ(inputformatfor(name), f->major | f->codec);
        ++named;
    }
    // The loop proves that what is listed exists; the count shows when a named row is not listed.
    EXPECT_EQ(named, static_cast<std::size_t>(std::count_if(audioformats().begin(), audioformats().end(),
                                                             [](const audioformat& f) { return !f.name.empty(); })));
    for (const audioformat& f : audioformats()) {
        SCOPED_TRACE(label(f));
        // An alias is one format's only; a file of it, named as ours are, reads as a file of it.
        for (const std::string_view alias : f.aliases) EXPECT_EQ(formatnamed(alias), &f) << alias;
        if (!f.name.empty()) {
            // With no type given the extension decides. First extensions are compared and not
            // rows, because rows may share one and the lookup can settle on another of them.
            const formatinfo out = outputformatfor("x." + std::string(f.extensions.front()), "");
            EXPECT_EQ(formatof(out.format)->extensions.front(), f.extensions.front());
        }
        // The page names a file to save by the format's name.
        if (f.studio == studiouse::saved) {
            EXPECT_NE(std::find(f.extensions.begin(), f.extensions.end(), f.name), f.extensions.end());
            EXPECT_EQ(outputformatfor("song." + std::string(f.name), "").format, f.major | f.codec);
        }
    }
    // Some rows have an empty name, and an empty request must not match them.
    EXPECT_EQ(formatnamed(""), nullptr);
    EXPECT_EQ(formatnamed("sd2"), nullptr);
    EXPECT_EQ(formatnamed("wv"), nullptr);
}

}  // namespace
}  // namespace vaultrine::cli
