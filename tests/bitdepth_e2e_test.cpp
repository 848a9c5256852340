// -b: OUTPUT's bits per sample. The worker's 16-bit samples are scaled
// exactly, so each depth reads back as those samples; a container that
// holds no such depth is refused before anything runs.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

// Every sample as libsndfile's int calls read it: full scale at 2^31.
std::vector<int> readints(const fs::path& file, int* format) {
    // A failed open is reported here and returns no samples, leaving `format` as the caller set
    // it; the caller's check of the sample count then ends the test.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    std::vector<int> out;
    if (f == nullptr) {
        ADD_FAILURE() << file << ": " << sf_strerror(nullptr);
        return out;
    }
    *format = info.format;
    std::vector<int> chunk(static_cast<std::size_t>(4096 * info.channels));
    // Reads count frames, so a block of 4096 stereo frames fills 8192 ints. The insert takes just
    // the part that was filled, as the last block can be short.
    for (sf_count_t got; (got = sf_readf_int(f, chunk.data(), 4096)) > 0;) {
        out.insert(out.end(), chunk.begin(), chunk.begin() + got * info.channels);
    }
    sf_close(f);
    return out;
}

// Shared by the reference render and the rows, so that two outputs can differ by depth and
// container alone.
const std::vector<std::string> NETWORK = {"-q", "--tap", "20ms:0.5", "--tap", "7ms:0.3:x", "--feedback", "30",
                                          "--tail", "100ms"};

// Renders once without --bits as the reference, then the same network per row, to a named file or
// through a pipe. Results are compared twice: as left-justified ints, where a stray low bit shows,
// and as 16-bit samples.
TEST(bitdepth, each_depth_holds_the_engines_samples_exactly) {
    workdir w;
    writewav(w / "in.wav", 6000, 2);
    std::vector<std::string> args = NETWORK;
    args.push_back((w / "in.wav").string());
    args.push_back((w / "base.wav").string());
    ASSERT_EQ(runcli(args).rc, 0);
    const audio base = readcomplete(w / "base.wav");
    ASSERT_FALSE(base.samples.empty());

    const struct {
        const char* out;
        const char* bits;
        int subtype;
        bool pipe;  // to standard output through a pipe
    } rows[] = {
        {"o.wav", "24", SF_FORMAT_PCM_24, false},  {"o.wav", "32", SF_FORMAT_PCM_32, false},
        {"o.aiff", "24", SF_FORMAT_PCM_24, false}, {"o.aiff", "32", SF_FORMAT_PCM_32, false},
        {"o.flac", "24", SF_FORMAT_PCM_24, false}, {"o.caf", "24", SF_FORMAT_PCM_24, false},
        {"o.caf", "32", SF_FORMAT_PCM_32, false},  {"o.au", "32", SF_FORMAT_PCM_32, false},
        {"o.w64", "24", SF_FORMAT_PCM_24, false},  {"o.wav", "24", SF_FORMAT_PCM_24, true},
        {"o.flac", "24", SF_FORMAT_PCM_24, true},  {"o.wav", "16", SF_FORMAT_PCM_16, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.out) + " -b " + row.bits + (row.pipe ? " down a pipe" : ""));
        const fs::path out = w / row.out;
        // Rows reuse names such as o.wav, so a file left by an earlier row could pass for this
        // one's result.
        fs::remove(out);
        std::string line = quoted(cli());
        for (const std::string& a : NETWORK) line += " " + quoted(a);
        line += std::string(" --bits ") + row.bits + " " + quoted((w / "in.wav").string());
        // Standard output has no extension to tell the format from, so -t gets the one in the
        // row's name: ".wav" gives "wav".
        const std::string type = fs::path(row.out).extension().string().substr(1);
        line += row.pipe ? " -t " + type + " - | cat >" + quoted(out.string()) : " " + quoted(out.string());
        int rc = -1;
        const std::string err = shell(line + " 2>&1", &rc);
        ASSERT_EQ(rc, 0) << err;
        int format = 0;
        const std::vector<int> got = readints(out, &format);
        EXPECT_EQ(format & SF_FORMAT_SUBMASK, row.subtype);
        ASSERT_EQ(got.size(), base.samples.size());
        // s x 256 in 24 bits, s x 65536 in 32: libsndfile's ints are left-justified.
        std::size_t wrong = 0;
        // The shift is done on an unsigned value, which is defined for negative samples too: -1
        // becomes 0xffff0000, that is -65536. Mismatches are counted, so a bad file gives one
        // failure and not thousands.
        for (std::size_t i = 0; i < got.size(); ++i) {
            wrong += got[i] != static_cast<int>(static_cast<unsigned>(base.samples[i]) << 16) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0U);
        EXPECT_EQ(readaudio(out).samples, base.samples);
    }
}

// Two kinds of refusal: code 3 for a depth the output's format lacks, 1 for a number that -b does
// not take at all. Either way one line is printed and the input stays alone in its directory.
TEST(bitdepth, a_depth_the_container_does_not_hold_is_refused_in_one_line) {
    workdir w;
    writewav(w / "in.wav", 3000, 2);
    const struct {
        std::vector<std::string> args;
        int rc;
        const char* says;
    } rows[] = {
        {{"-b", "32", "OUT.flac"}, 3, "OUT.flac: FLAC (Free Lossless Audio Codec) holds 16 or 24-bit samples only (-b 32)"},
        {{"-b", "24", "OUT.iff"}, 3, "OUT.iff: IFF (Amiga IFF/SVX8/SV16) holds 16-bit samples only (-b 24)"},
        {{"-b", "32", "OUT.paf"}, 3, "OUT.paf: PAF (Ensoniq PARIS) holds 16 or 24-bit samples only (-b 32)"},
        {{"-b", "24", "OUT.ogg"}, 3, "OUT.ogg: OGG (OGG Container format), Vorbis is lossy: it has no bit depth to set (-b 24)"},
        {{"-b", "24", "OUT.mp3"}, 3, "is lossy: it has no bit depth to set (-b 24)"},
        {{"-b", "24", "-t", "opus", "-"}, 3, "-: OGG (OGG Container format), Opus is lossy: it has no bit depth to set (-b 24)"},
        {{"-b", "20", "OUT.wav"}, 1, "-b takes 16, 24 or 32 bits per sample, not '20'"},
        {{"--bits", "8", "OUT.wav"}, 1, "-b takes 16, 24 or 32 bits per sample, not '8'"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"--tap", "10ms:0.5", (w / "in.wav").string()};
        std::string shown;
        // Taken by value because the placeholder is replaced: OUT.flac becomes a path in the work
        // directory, while options pass unchanged.
        for (std::string a : row.args) {
            if (a.rfind("OUT", 0) == 0) a = (w / a).string();
            shown += " " + a;
            args.push_back(a);
        }
        SCOPED_TRACE(shown);
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        EXPECT_TRUE(onefailureline(o.err)) << o.err;
        std::string says = row.says;
        // Messages that open with the output's name get the same directory in front; the others
        // are searched for as they stand.
        if (says.rfind("OUT", 0) == 0) says = (w / says).string();
        EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
        EXPECT_EQ(w.names(), (std::set<std::string>{"in.wav"}));
    }
}

}  // namespace
}  // namespace vaultrine::testing
