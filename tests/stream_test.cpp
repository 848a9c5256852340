// The streaming engine through the worker entry, in-process: sizes, totals,
// progress counts, every end state, and the output against the model.
#include <gtest/gtest.h>

#include <random>

#include "support/inprocess.h"
#include "support/model.h"

namespace vaultrine::testing {
namespace {

// Samples run from -10000 to 9999. The step 7919 shares no factor with 20000, so no value comes
// twice within 20000 samples, and a dropped, repeated or swapped block shows up in a comparison.
// The first three are -10000, -2081 and 5838. The modulo is taken before the cast, so the value
// always fits 16 bits.
std::vector<std::int16_t> ramp(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((i * 7919) % 20000) - 10000;
    return v;
}

// The sizes of every write to the destination, header first.
std::vector<std::int32_t> dstwrites(const inprocess& r) {
    // The host logs a name and a byte count for each write; only those named "dst" are kept, in
    // the order they were made.
    std::vector<std::int32_t> out;
    for (const auto& [name, bytes] : r.host.writes) {
        if (name == "dst") out.push_back(bytes);
    }
    return out;
}

// What a job that ran to its end leaves behind. ERROR is in the mask but not in the expected
// value, so it must be clear; bits outside the mask, such as START, are not looked at.
void expectfinished(const inprocess& r) {
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host.text(), "Finished");
    EXPECT_EQ(r.host.progress(), 0);
    EXPECT_EQ(r.host.flags() & (STARTED | MSG | ERROR | FIN), STARTED | MSG | FIN);
    EXPECT_TRUE(r.clean());
}

// Each row fixes how one input length is cut into writes. A largest delay of 1000 gives blocks of
// 1024 frames, so 5000 mono bytes are 2500 frames: two blocks of 2048 bytes and 452 frames, 904
// bytes. Ring-out adds one block of 1024 frames, but for an input shorter than a block it is only
// as long as the input: 300 frames become 600, or 1200 bytes.
TEST(stream, sizes_totals_and_writes) {
    const struct row {
        const char* name;
        std::int32_t m;  // largest delay
        int stereoin, stereoout, tail, testmode;
        // Input bytes, two to a sample, so the source gets half as many samples. Stereo rows need
        // twice the bytes for the same 2500 frames.
        std::int32_t datalen;
        // Whole input blocks, plus one for a partial block even when there is none, plus one for
        // ring-out: 5000 mono bytes with ring-out give 2 + 1 + 1 = 4, and an empty input without
        // it still gives 1.
        std::int32_t total;
        std::vector<std::int32_t> writes;  // after the 56 header bytes
    } rows[] = {
        {"mono 5000", 1000, 0, 0, 0, 0, 5000, 3, {2048, 2048, 904}},
        {"mono 5000 ring-out", 1000, 0, 0, 1, 0, 5000, 4, {2048, 2048, 2048, 904}},
        {"mono to stereo 5000", 1000, 0, 1, 0, 0, 5000, 3, {4096, 4096, 1808}},
        {"mono to stereo 5000 ring-out", 1000, 0, 1, 1, 0, 5000, 4, {4096, 4096, 4096, 1808}},
        {"stereo 10000", 1000, 1, 1, 0, 0, 10000, 3, {4096, 4096, 1808}},
        {"stereo 10000 ring-out", 1000, 1, 1, 1, 0, 10000, 4, {4096, 4096, 4096, 1808}},
        {"stereo to mono 10000", 1000, 1, 0, 0, 0, 10000, 3, {2048, 2048, 904}},
        {"datalen 0", 1000, 0, 0, 0, 0, 0, 1, {}},
        {"datalen 0 ring-out", 1000, 0, 0, 1, 0, 0, 2, {}},
        {"short mono 600 ring-out: one write", 1000, 0, 0, 1, 0, 600, 2, {1200}},
        {"short mono 1500 ring-out: a block and the rest", 1000, 0, 0, 1, 0, 1500, 2, {2048, 952}},
        {"short mono 600", 1000, 0, 0, 0, 0, 600, 1, {600}},
        {"short stereo 2000 ring-out", 1000, 1, 1, 1, 0, 2000, 2, {4000}},
        {"whole blocks", 1000, 0, 0, 0, 0, 4096, 3, {2048, 2048}},
        {"whole blocks ring-out", 1000, 0, 0, 1, 0, 4096, 4, {2048, 2048, 2048}},
        {"test mode", 1000, 0, 0, 1, 1, 5000, 4, {2048, 2048, 2048, 904}},
        {"test mode, short", 1000, 0, 0, 0, 1, 600, 1, {600}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        inprocess run;
        run.job.p.stereoin = r.stereoin;
        run.job.p.stereoout = r.stereoout;
        run.job.p.tail = r.tail;
        run.job.p.testmode = r.testmode;
        // Two delay and gain pairs; the second delay is half the first, so r.m stays the largest
        // delay and alone sets the block length.
        run.job.taps = {{r.m, 0.5F, r.m / 2, 0.25F}};
        run.source(ramp(static_cast<std::size_t>(r.datalen / 2)));
        run.run();
        expectfinished(run);
        EXPECT_EQ(run.host.total(), r.total);
        std::vector<std::int32_t> want{56};
        want.insert(want.end(), r.writes.begin(), r.writes.end());
        EXPECT_EQ(dstwrites(run), want);
        // The file must be exactly as long as its writes together, so none of them may land on top
        // of another: "mono 5000 ring-out" makes 56 + 3 * 2048 + 904 = 7104 bytes.
        std::int32_t bytes = 0;
        for (std::int32_t w : want) bytes += w;
        EXPECT_EQ(run.dst().size(), static_cast<std::size_t>(bytes));
    }
}

// Pins the order and count of every posting, which the tests that set ABORT at a CLOCK posting
// build on.
TEST(stream, posts_of_the_block_schedule) {
    // bl 4: three full blocks, a partial one of two frames, ring-out.
    inprocess run;
    run.job.p.tail = 1;
    run.job.taps = {{3, 0.5F, 0, 0.0F}};
    run.source(ramp(3 * 4 + 2));
    run.run();
    // The total of 5 goes out with INIT, and the first block's Processing takes it to 4. From then
    // on each Reading with CLOCK takes one off, and Processing and Writing repeat that number, so
    // the fifth block, the ring-out, ends at 0.
    const std::vector<posting> want = {
        {"Reading", INIT, 5},   {"Processing", MSG, 4}, {"Writing", MSG, 4},    {"Reading", CLOCK, 3},
        {"Processing", MSG, 3}, {"Writing", MSG, 3},    {"Reading", CLOCK, 2},  {"Processing", MSG, 2},
        {"Writing", MSG, 2},    {"Reading", CLOCK, 1},  {"Processing", MSG, 1}, {"Writing", MSG, 1},
        {"Reading", CLOCK, 0},  {"Processing", MSG, 0}, {"Writing", MSG, 0},    {"Finished", MSG, 0},
    };
    EXPECT_EQ(run.posts, want);
    EXPECT_EQ(run.host.total(), 5);
}

TEST(stream, finished_posts_zero_where_the_count_would_stop_elsewhere) {
    // A partial block without ring-out would end at -1, a long short input
    // with ring-out at total.
    for (std::int32_t datalen : {5000, 1500}) {
        inprocess run;
        // 1500 bytes are 750 frames, less than one block of 1024, and get ring-out; 5000 bytes are
        // two blocks and 452 frames, and get none.
        run.job.p.tail = datalen == 1500 ? 1 : 0;
        run.job.taps = {{1000, 0.5F, 0, 0.0F}};
        run.source(ramp(static_cast<std::size_t>(datalen / 2)));
        run.run();
        EXPECT_EQ(run.posts.back(), (posting{"Finished", MSG, 0}));
    }
}

// The total allows for a partial block even when the input ends on a block boundary, so this
// checks that no such block is processed. Three blocks give three Processing postings but only two
// CLOCKs, since the first Reading is posted with INIT.
TEST(stream, whole_blocks_without_ring_out_take_no_silent_block) {
    inprocess run;
    run.job.taps = {{1000, 0.5F, 0, 0.0F}};
    run.source(ramp(3 * 1024));
    run.run();
    EXPECT_EQ(run.count("Reading", CLOCK), 2);  // the main loop's only
    EXPECT_EQ(run.count("Processing", MSG), 3);
}

// Random jobs of every layout, both kernels, all input shapes: the worker's
// output equals the model's, sample for sample.
TEST(stream, output_matches_the_model) {
    // The fixed seed makes the jobs repeat with the same standard library. All draws come from
    // this one generator, so adding, removing or moving a pick changes every job after it.
    std::mt19937 rng(2026);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int n = 0; n < 400; ++n) {
        inprocess run;
        jobparams& p = run.job.p;
        p.stereoin = pick(0, 1);
        p.stereoout = pick(0, 1);
        p.separate = pick(0, 1);
        // Cross, feedback and dry are also drawn below 0 and above 100, so the model has to treat
        // such values just as the worker does.
        p.cross = pick(-20, 120);
        p.tail = pick(0, 1);
        p.testmode = pick(0, 5) == 0 ? 1 : 0;
        p.feedback = pick(0, 1) == 0 ? 0 : pick(-150, 150);
        p.dry = pick(-50, 150);
        p.damp = static_cast<float>(pick(0, 100)) / 100.0F;
        // The magnitude starts at 1, so the divisor takes either sign but is never zero.
        p.dcdiv = static_cast<float>(pick(1, 2000)) * (pick(0, 1) == 0 ? 1.0F : -1.0F);
        const std::int32_t m = pick(1, 40);
        const int taps = pick(1, 6);
        for (int j = 0; j < taps - 1; ++j) {
            run.job.taps.push_back({pick(0, m), static_cast<float>(pick(-150, 150)) / 100.0F, pick(0, m),
                                    static_cast<float>(pick(-150, 150)) / 100.0F});
        }
        // The last tap's first delay is exactly m and no other delay exceeds it, so the longest
        // delay is m whatever the earlier taps drew.
        run.job.taps.push_back({m, static_cast<float>(pick(-150, 150)) / 100.0F, pick(0, m), 0.7F});
        const std::int32_t bl = blocklength(run.job.taps);
        const int chin = p.stereoin + 1;
        // Short inputs, whole blocks and partial blocks alike.
        const int shape = pick(0, 3);
        // Shape 0 is shorter than a block and may be empty, shape 1 is one to four whole blocks,
        // and shapes 2 and 3 are any length from one block to six. With bl 8 these are 0 to 7,
        // then 8, 16, 24 or 32, then 8 to 48 frames.
        const std::int32_t frames = shape == 0 ? pick(0, bl - 1) : shape == 1 ? bl * pick(1, 4) : pick(bl, 6 * bl);
        std::vector<std::int16_t> input(static_cast<std::size_t>(frames * chin));
        for (auto& s : input) s = static_cast<std::int16_t>(pick(-32768, 32767));
        run.source(input, pick(0, 3) * 2);
        run.run();
        SCOPED_TRACE("job " + std::to_string(n) + " bl " + std::to_string(bl) + " frames " + std::to_string(frames));
        ASSERT_EQ(run.host.text(), "Finished");
        ASSERT_EQ(run.output(), modeloutput(p, run.job.taps, input));
        ASSERT_TRUE(run.clean());
    }
}

// Blocks count from 0 here: the source holds k whole blocks and one frame more. The last block
// read whole is not written when the next read fails, so k = 4, with 17 samples, leaves the 56
// header bytes and 3 * 8 = 24 bytes of samples.
TEST(stream, source_ending_inside_block_k_leaves_k_minus_1_blocks) {
    // bl 4, mono: 8 bytes a block; the job claims 5 blocks.
    for (int k = 0; k <= 4; ++k) {
        SCOPED_TRACE("source ends inside block " + std::to_string(k));
        inprocess run;
        run.job.taps = {{3, 0.5F, 0, 0.0F}};
        run.source(ramp(static_cast<std::size_t>(4 * k + 1)));
        // Set after source() so that this claim stands: 44 bytes, or 22 frames, which is five
        // blocks and two frames, more than any of the sources holds.
        run.job.p.datalen = 5 * 8 + 4;
        run.run();
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.host.text(), "Read error!");
        EXPECT_NE(run.host.flags() & ERROR, 0U);
        EXPECT_NE(run.host.flags() & FIN, 0U);
        EXPECT_EQ(run.dst().size(), 56U + 8U * static_cast<unsigned>(k > 0 ? k - 1 : 0));
        EXPECT_TRUE(run.clean());
    }
}

// The input of 25 frames is six whole blocks and one frame, so ABORT is tested after blocks 1 to
// 5, the range of c below.
TEST(stream, abort_stops_at_the_next_block_boundary) {
    inprocess whole;
    whole.job.taps = {{3, 0.5F, 2, 0.5F}};
    whole.source(ramp(6 * 4 + 1));
    whole.run();
    const auto full = whole.output();

    // Set ABORT while block c is written: the test after that block sees it.
    for (int c = 1; c <= 5; ++c) {
        SCOPED_TRACE("ABORT during write " + std::to_string(c));
        inprocess run;
        run.job.taps = whole.job.taps;
        run.source(ramp(6 * 4 + 1));
        // Static, so that the hook can reach them without a capture. They outlive each round,
        // which is why both are set again before every run.
        static int abortat;
        static int written;
        abortat = c;
        written = 0;
        run.host.onwrite = [](memhost& h, const std::string& name) {
            // The header is the first write to the destination, so block c is write c + 1. The
            // block being written is still completed, which leaves exactly c blocks of 4 samples.
            if (name == "dst" && ++written == abortat + 1) h.shared[0] |= ABORT;
        };
        run.run();
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.host.text(), "Interrupted");
        EXPECT_EQ(run.host.flags() & (ERROR | FIN | ABORT), FIN | ABORT);
        const auto out = run.output();
        // This must hold before the comparison below, which walks the whole of out and would run
        // past the end of full if out were longer.
        ASSERT_EQ(out.size(), static_cast<std::size_t>(4 * c));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin()));
        EXPECT_TRUE(run.clean());
    }
}

// ABORT set at each block boundary in turn (each "Reading" CLOCK posting),
// in every layout, with and without ring-out and a partial block: inside
// the main loop the job stops with exactly the blocks written before, each
// as the uninterrupted run has it; in the last blocks ABORT is not tested
// and the job finishes.
TEST(stream, abort_at_every_block_boundary_in_turn) {
    const struct shape {
        const char* name;
        int stereoin, stereoout, separate, feedback, tail;
        std::int32_t frames;
    } shapes[] = {
        {"mono plain, partial, ring-out", 0, 0, 0, 0, 1, 5 * 8 + 3},
        {"stereo cross-mixed feedback, whole blocks", 1, 1, 0, 60, 0, 4 * 8},
        {"mono to stereo feedback, partial", 0, 1, 0, -35, 0, 3 * 8 + 5},
        {"stereo to mono plain, partial, ring-out", 1, 0, 0, 0, 1, 4 * 8 + 1},
        {"separate stereo feedback, whole blocks, ring-out", 1, 1, 1, 80, 1, 3 * 8},
    };
    for (const shape& sh : shapes) {
        // Both the uninterrupted run and each interrupted one are set up here, so ABORT is the
        // only difference between them. The largest delay, 7, gives the blocks of 8 frames that
        // the counts below take for granted.
        const auto make = [&sh](inprocess& r) {
            r.job.p.stereoin = sh.stereoin;
            r.job.p.stereoout = sh.stereoout;
            r.job.p.separate = sh.separate;
            r.job.p.feedback = sh.feedback;
            r.job.p.dcdiv = 200.0F;
            r.job.p.tail = sh.tail;
            r.job.taps = {{3, 0.5F, 6, 0.4F}, {7, -0.3F, 5, 0.5F}};
            r.source(ramp(static_cast<std::size_t>(sh.frames * (sh.stereoin + 1))));
        };
        inprocess whole;
        make(whole);
        whole.run();
        ASSERT_EQ(whole.host.text(), "Finished");
        const auto full = whole.output();
        const int clocks = whole.count("Reading", CLOCK);
        // The first shape has 43 frames: five whole blocks, so four boundaries in the main loop.
        // Its partial block and its ring-out post a CLOCK each as well, so boundaries 5 and 6 must
        // let the job finish.
        const int loopclocks = sh.frames / 8 - 1;  // the main loop's: one per full block after the first
        const std::size_t blocksamples = static_cast<std::size_t>(8 * (sh.stereoout + 1));
        ASSERT_GE(clocks, loopclocks);

        for (int c = 1; c <= clocks; ++c) {
            SCOPED_TRACE(std::string(sh.name) + ": ABORT at boundary " + std::to_string(c));
            inprocess run;
            make(run);
            int seen = 0;
            run.onpost = [c, &seen](inprocess& r, const posting& p) {
                // CLOCK number c is posted once block c is written and before the next one is
                // read, so a stop there leaves c blocks.
                if (p.flag == CLOCK && ++seen == c) r.host.shared[0] |= ABORT;
            };
            run.run();
            EXPECT_EQ(run.rc, 0);
            EXPECT_TRUE(run.clean());
            const auto out = run.output();
            if (c <= loopclocks) {
                EXPECT_EQ(run.host.text(), "Interrupted");
                EXPECT_EQ(run.host.flags() & (ABORT | ERROR | FIN), ABORT | FIN);
                // The end message repeats the count of the posting before it; only "Finished" sets
                // it to 0.
                EXPECT_EQ(run.posts.back(), (posting{"Interrupted", MSG, run.posts[run.posts.size() - 2].progress}));
                ASSERT_EQ(out.size(), static_cast<std::size_t>(c) * blocksamples);
                EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin()));
            } else {
                EXPECT_EQ(run.host.text(), "Finished");
                EXPECT_EQ(out, full);
            }
            // Everything before the end message as in the uninterrupted run.
            EXPECT_TRUE(std::equal(run.posts.begin(), run.posts.end() - 1, whole.posts.begin()));
        }
    }
}

// Seven frames are one whole block of 4 and a partial one, so the main loop has no boundary to
// test at. ABORT is set from the first write on and still has no effect.
TEST(stream, abort_is_not_tested_with_a_single_block) {
    inprocess run;
    run.job.taps = {{3, 0.5F, 2, 0.5F}};
    run.source(ramp(4 + 3));
    run.host.shared[0] = START;
    run.host.onwrite = [](memhost& h, const std::string&) { h.shared[0] |= ABORT; };
    run.run();
    EXPECT_EQ(run.host.text(), "Finished");
}

TEST(stream, end_states_before_any_sample) {
    const struct row {
        const char* name;
        call fail;
        // Which call of that kind fails, counted from the worker's start and including those made
        // for the job file. The rows therefore depend on the order of the worker's calls: an
        // allocation added before the output ring's would shift the first three.
        std::uint64_t at;
        bool testmode;
        bool removesource;
        const char* text;
        bool dstcreated;
    } rows[] = {
        {"no memory for the output ring", call::alloc, 2, false, false, "Sub: Out of mem!", false},
        {"no memory for the input ring", call::alloc, 3, false, false, "Sub: Out of mem!", false},
        {"no memory for the kernel's scratch", call::alloc, 4, false, false, "Sub: Out of mem!", false},
        {"no source", call::open, 2, false, true, "Could not open source file!", false},
        // After the job file's two seeks: data the source cannot be positioned at.
        {"source that cannot be positioned", call::seek, 3, false, false, "Could not open source file!", false},
        {"no destination", call::create, 1, false, false, "Could not open destination file!", false},
        {"no destination in test mode", call::create, 1, true, false, "Could not open destination file!", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        inprocess run;
        run.job.taps = {{100, 0.5F, 0, 0.0F}};
        run.job.p.testmode = r.testmode ? 1 : 0;
        run.source(ramp(1000), r.fail == call::seek ? 10 : 0);  // data the source cannot be positioned at
        // The missing source is made by removing the file; the other rows make the host fail the
        // chosen call.
        if (r.removesource) run.host.files.erase("src");
        if (!r.removesource) run.host.failat[static_cast<int>(r.fail)] = r.at;
        run.run();
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.host.text(), r.text);
        // Compared without a mask: MSG must be clear too, unlike after a job that finished or was
        // interrupted.
        EXPECT_EQ(run.host.flags(), STARTED | ERROR | FIN);
        EXPECT_EQ(run.hasdst(), r.dstcreated);
        EXPECT_TRUE(run.clean());
    }
}

TEST(stream, destination_that_is_the_source_is_refused_untouched) {
    inprocess run;
    run.job.taps = {{100, 0.5F, 0, 0.0F}};
    run.source(ramp(1000));
    run.job.destination("src");
    // A copy taken before the run, so that truncating the file or writing a header over it would
    // show.
    const auto before = run.host.files["src"];
    run.run();
    EXPECT_EQ(run.host.text(), "Could not open destination file!");
    EXPECT_EQ(run.host.files["src"], before);
    EXPECT_TRUE(run.clean());
}

TEST(stream, write_error_ends_the_job) {
    inprocess run;
    run.job.taps = {{3, 0.5F, 0, 0.0F}};
    run.source(ramp(40));
    // Write 1 is the header and write 2 the first block.
    run.host.failat[static_cast<int>(call::writeerror)] = 3;  // the second block
    run.run();
    EXPECT_EQ(run.host.text(), "Write error!");
    EXPECT_EQ(run.host.flags() & (ERROR | FIN), ERROR | FIN);
    // error() leaves the count of the last stage posting.
    ASSERT_GE(run.posts.size(), 2U);
    EXPECT_EQ(run.host.progress(), run.posts[run.posts.size() - 2].progress);
    EXPECT_TRUE(run.clean());
}

TEST(stream, a_failed_header_write_is_a_write_error) {
    inprocess run;
    run.job.taps = {{3, 0.5F, 0, 0.0F}};
    run.source(ramp(40));
    run.host.failat[static_cast<int>(call::writeerror)] = 1;  // the header only; later writes would succeed
    run.run();
    EXPECT_EQ(run.host.text(), "Write error!");
    EXPECT_EQ(run.host.flags() & (ERROR | FIN), ERROR | FIN);
    EXPECT_TRUE(run.clean());
}

TEST(stream, test_burst_stands_at_the_start) {
    // Dry 100, a tap far beyond the burst: the output starts with the burst.
    const std::int16_t burst[16] = {2048,  8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                    0,     -3000,  -10000, -23000, -30000, -24000, -12000, -5000};
    for (int stereo : {0, 1}) {
        inprocess run;
        run.job.p.testmode = 1;
        run.job.p.dry = 100;
        run.job.p.stereoin = run.job.p.stereoout = stereo;
        run.job.p.separate = 1;
        // Both gains are 0, so only the dry signal is heard, and at 100 it passes unscaled.
        run.job.taps = {{60, 0.0F, 60, 0.0F}};
        // No source is given, as test mode makes its own input, so the length is set by hand: 256
        // frames, 512 bytes in mono and 1024 in stereo.
        run.job.p.datalen = 256 * 2 * (stereo + 1);
        run.run();
        const auto out = run.output();
        ASSERT_EQ(out.size(), static_cast<std::size_t>(256 * (stereo + 1)));
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(out[static_cast<std::size_t>(i * (stereo + 1))], burst[i]);
            if (stereo != 0) {
                EXPECT_EQ(out[static_cast<std::size_t>(2 * i + 1)], burst[i]);
            }
        }
        // After the burst's 16 frames all is silence; in stereo that is from sample 32 to 511.
        for (std::size_t i = 16 * static_cast<std::size_t>(stereo + 1); i < out.size(); ++i) ASSERT_EQ(out[i], 0);
    }
}

}  // namespace
}  // namespace vaultrine::testing
