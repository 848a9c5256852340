// The worker entry in-process: every intake outcome with its console lines,
// status record, pause and exit code, and the value rules of the job.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/inprocess.h"

namespace vaultrine::testing {
namespace {

// The three console lines the worker can print. A job file whose magic is wrong gives the invalid
// line first and then the read line, so the tests compare the whole list of printed lines, order
// included.
const char* const cannotopen = "Could not open the tempfile!\n";
const char* const cannotread = "Error while reading tempfile!\n";
const char* const invalid = "Invalid temp file!\n";

// A small job that runs: 3 blocks of bl 8, mono.
inprocess runnable() {
    inprocess r;
    // The last entry sets the geometry: its larger delay is 5, and the next power of two above
    // that is 8, which is the block length bl. The earlier delay of 2 has to stay below that 8.
    r.job.taps = {{2, 0.5F, 0, 0.0F}, {5, 0.25F, 0, 0.0F}};
    std::vector<std::int16_t> s(30);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i * 100);
    r.source(s);
    return r;
}

// Hands out a reference, so an edit lands directly in the file the worker will read. Encode the
// job first and start with runraw() afterwards; run() encodes again and would throw the edit away.
std::vector<std::uint8_t>& jobbytes(inprocess& r) { return r.host.privates[jobfilename]; }

// Runs with the job file as given (run() would re-encode it).
void runraw(inprocess& r) {
    r.rc = runworker(r.host);
}

// One row of the failure table. The spoil step runs on a job that would otherwise succeed, so the
// single change it makes is what causes the refusal.
struct outcome {
    const char* name;
    std::function<void(inprocess&)> spoil;  // applied to a runnable job, bytes already encoded
    std::vector<std::string> console;
    std::uint32_t flags;  // expected status flags afterwards
    const char* text;     // expected message, "" for none
};

// The rows follow the order in which intake gets further into the file. Without a full parameter
// block with the right magic, the flags stay exactly as they were. From the START with ABORT row
// on, the worker knows where the record stands and adds FIN. ERROR appears just in the rows that
// also expect a message, and MSG is not set even there.
const std::vector<outcome> intakefailures = {
    {"no job file", [](inprocess& r) { r.host.privates.clear(); }, {cannotopen}, START, ""},
    {"shorter than the parameter block", [](inprocess& r) { jobbytes(r).resize(675); }, {cannotread}, START, ""},
    {"magic in lower case", [](inprocess& r) { jobbytes(r)[0] = 'v'; }, {invalid, cannotread}, START, ""},
    {"magic differs in its last byte", [](inprocess& r) { jobbytes(r)[3] = '2'; }, {invalid, cannotread}, START, ""},
    {"START together with ABORT", [](inprocess& r) { r.host.shared[0] = START | ABORT; }, {cannotread},
     START | ABORT | FIN, ""},
    {"no START", [](inprocess& r) { r.host.shared[0] = 0; }, {cannotread}, FIN, ""},
    {"exactly the parameter block", [](inprocess& r) { jobbytes(r).resize(676); }, {cannotread}, START | FIN, ""},
    {"ends inside the header", [](inprocess& r) { jobbytes(r).resize(700); }, {cannotread}, START | FIN, ""},
    {"ends right after the header", [](inprocess& r) { jobbytes(r).resize(730); }, {cannotread},
     START | ERROR | FIN, "Not a Vaultrine echo-list v1!"},
    {"echo list magic wrong", [](inprocess& r) { jobbytes(r)[733] = '2'; }, {cannotread}, START | ERROR | FIN,
     "Not a Vaultrine echo-list v1!"},
    {"last entry with both delays 0",
     [](inprocess& r) {
         // The echo list has its magic at 730 to 733, its count at 734 and its 16-byte entries
         // from 738. The second and last entry therefore starts at 754, with its left delay at
         // offset 0 and its right delay at offset 8. Both must be zeroed, since the larger of the
         // two sets the block length.
         auto& b = jobbytes(r);
         putbe32(&b[738 + 16], 0);
         putbe32(&b[738 + 24], 0);
     },
     {cannotread}, START | FIN, ""},
    {"no memory for the echo list", [](inprocess& r) { r.host.failat[static_cast<int>(call::alloc)] = 1; },
     {cannotread}, START | ERROR | FIN, "Out of memory!"},
};

TEST(intake, failures_print_pause_and_exit_20) {
    for (const outcome& o : intakefailures) {
        SCOPED_TRACE(o.name);
        inprocess r = runnable();
        // The bytes are encoded before the spoil step, because most rows patch or cut them at
        // fixed offsets.
        r.host.privates[jobfilename] = r.job.bytes();
        r.host.shared[1] = 77;  // a progress value the worker must leave alone
        o.spoil(r);
        runraw(r);
        // A refusal shows up in four places at once: exit code 20, the console lines, a pause of
        // 200 and the flags. No output file may exist after it.
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.host.printed, o.console);
        EXPECT_EQ(r.host.delayed, 200);
        EXPECT_EQ(r.host.flags(), o.flags);
        EXPECT_EQ(r.host.text(), o.text);
        EXPECT_EQ(r.host.progress(), 77);
        EXPECT_FALSE(r.hasdst());
        EXPECT_TRUE(r.clean());
    }
}

TEST(intake, a_run_job_prints_nothing_and_exits_0) {
    inprocess r = runnable();
    r.run();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.host.printed.empty());
    EXPECT_EQ(r.host.delayed, 0);
    EXPECT_EQ(r.host.text(), "Finished");
    // The mask leaves START out of the comparison but keeps ERROR in, so the check also proves
    // that no error was flagged.
    EXPECT_EQ(r.host.flags() & (STARTED | MSG | ERROR | FIN), STARTED | MSG | FIN);
    EXPECT_TRUE(r.clean());
}

TEST(intake, trailing_bytes_and_reserved_bytes_change_nothing) {
    inprocess plain = runnable();
    plain.run();
    inprocess extra = runnable();
    // The reserved bytes are part of the encoded block, so they have to be set before bytes() is
    // called. The trailing bytes are the reverse case: they can only be appended to the finished
    // encoding, which is why this job starts through runraw().
    for (auto& b : extra.job.p.reserved) b = 0xEE;
    extra.host.privates[jobfilename] = extra.job.bytes();
    jobbytes(extra).insert(jobbytes(extra).end(), 100, 0x42);
    runraw(extra);
    EXPECT_EQ(extra.rc, 0);
    // Comparing the complete output with that of an untouched job shows that neither change
    // reached the sound.
    EXPECT_EQ(extra.dst(), plain.dst());
}

// A name without NUL and a negative offset are each refused in bad_job_parameters, where test mode
// is left as runnable() has it. Here the same kinds of value must pass, and the job must finish
// although the source file is gone.
TEST(intake, test_mode_ignores_the_source_fields) {
    inprocess r = runnable();
    r.job.p.testmode = 1;
    std::memset(r.job.p.srcname, 'x', NAMELEN);  // no NUL at all
    r.job.p.dataoffset = -5;
    r.host.files.erase("src");
    r.run();
    EXPECT_EQ(r.host.text(), "Finished");
    // The 60 is the sample data: 30 mono samples of 2 bytes each, the length the job has from
    // runnable().
    EXPECT_EQ(r.dst().size(), 56U + 60U);
}

// Jobs outside the value rules are refused before any file is touched.
TEST(intake, bad_job_parameters) {
    // Each row breaks one rule on the decoded parameters, before encoding. The rows at INT32_MIN
    // and INT32_MAX cover values where negating or adding in 32 bits would overflow.
    const struct {
        const char* name;
        std::function<void(jobparams&)> spoil;
    } rows[] = {
        {"tail 2", [](jobparams& p) { p.tail = 2; }},
        {"stereoin -1", [](jobparams& p) { p.stereoin = -1; }},
        {"stereoout 5", [](jobparams& p) { p.stereoout = 5; }},
        {"negative datalen", [](jobparams& p) { p.datalen = -2; }},
        {"odd datalen", [](jobparams& p) { p.datalen = 7; }},
        {"stereo datalen not whole frames", [](jobparams& p) {
             // 30 bytes is even, so it passes as whole 16-bit samples, but a stereo frame takes 4
             // bytes and 30 / 4 leaves half a frame over. The row separates the frame rule from
             // the odd-length rule.
             p.stereoin = 1;
             p.datalen = 30;
         }},
        {"dstname without NUL", [](jobparams& p) { std::memset(p.dstname, 'd', NAMELEN); }},
        {"srcname without NUL", [](jobparams& p) { std::memset(p.srcname, 's', NAMELEN); }},
        {"negative dataoffset", [](jobparams& p) { p.dataoffset = -1; }},
        {"most negative dataoffset", [](jobparams& p) { p.dataoffset = INT32_MIN; }},
        {"largest datalen, odd", [](jobparams& p) { p.datalen = INT32_MAX; }},
        {"most negative datalen", [](jobparams& p) { p.datalen = INT32_MIN; }},
        {"tail most negative", [](jobparams& p) { p.tail = INT32_MIN; }},
        {"stereoin 2", [](jobparams& p) { p.stereoin = 2; }},
        {"feedback with dcdiv 0", [](jobparams& p) {
             p.feedback = 50;
             p.dcdiv = 0.0F;
         }},
        {"feedback with dcdiv -0", [](jobparams& p) {
             // Negative zero compares equal to zero, so it counts as a zero divisor as well.
             p.feedback = 50;
             p.dcdiv = -0.0F;
         }},
        {"feedback with dcdiv NaN", [](jobparams& p) {
             // NaN compares unequal to everything, zero included, so a plain test against 0 would
             // let it through. This row pins that it is refused too.
             p.feedback = 50;
             p.dcdiv = std::numeric_limits<float>::quiet_NaN();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess r = runnable();
        row.spoil(r.job.p);
        // run() encodes r.job again, which is how the changed parameter gets into the file.
        r.run();
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.host.printed, std::vector<std::string>{cannotread});
        // The status offset itself is valid in these jobs, so the refusal can be recorded with a
        // message, unlike in unreachable_controller_touches_nothing.
        EXPECT_EQ(r.host.flags(), START | ERROR | FIN);
        EXPECT_EQ(r.host.text(), "Bad job parameters!");
        EXPECT_FALSE(r.hasdst());
        EXPECT_TRUE(r.clean());
    }
}

TEST(intake, dcdiv_0_runs_without_feedback_and_infinite_dcdiv_with_it) {
    for (std::int32_t fb : {0, 50}) {
        inprocess r = runnable();
        r.job.p.feedback = fb;
        // Zero is a legal divisor as long as feedback is 0. With feedback on, infinity is legal
        // because dividing by it gives a well-defined 0; zero and NaN are the values
        // bad_job_parameters sees refused.
        r.job.p.dcdiv = fb == 0 ? 0.0F : std::numeric_limits<float>::infinity();
        r.run();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.host.text(), "Finished");
    }
}

TEST(intake, bad_echo_lists) {
    // Rows about the count or the file length patch the encoded bytes; rows about delays need
    // nothing beyond the tap values and leave spoil null. The huge counts matter because count
    // times 16 does not fit in 32 bits: 0x80000000 x 16 wraps to 0 and would look like a list that
    // fits.
    const struct {
        const char* name;
        std::vector<echotap> taps;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    } rows[] = {
        {"count 0", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { putbe32(&b[734], 0); }},
        {"count negative", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { putbe32(&b[734], 0xFFFFFFFF); }},
        {"count beyond the file", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { putbe32(&b[734], 2); }},
        {"huge count", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { putbe32(&b[734], 0x7FFFFFFF); }},
        {"count cut short", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { b.resize(736); }},
        {"count one past a partial last entry", {{5, 1.0F, 0, 0.0F}},
         [](std::vector<std::uint8_t>& b) {
             // With one entry the file is 754 bytes long. 15 more make 769, one short of the 770
             // that two entries need, so a size check that rounds up would wrongly accept a count
             // of 2.
             putbe32(&b[734], 2);
             b.resize(b.size() + 15, 0);
         }},
        {"most negative count", {{5, 1.0F, 0, 0.0F}}, [](std::vector<std::uint8_t>& b) { putbe32(&b[734], 0x80000000); }},
        {"largest delay INT32_MAX", {{INT32_MAX, 1.0F, 0, 0.0F}}, nullptr},
        {"largest delay most negative", {{INT32_MIN, 1.0F, 5, 0.0F}}, nullptr},
        {"earlier delay most negative", {{INT32_MIN, 1.0F, 0, 0.0F}, {100, 1.0F, 0, 0.0F}}, nullptr},
        {"negative largest delay", {{-5, 1.0F, -3, 0.0F}}, nullptr},
        {"largest delay 2^28", {{1 << 28, 1.0F, 0, 0.0F}}, nullptr},
        {"negative earlier delay", {{-1, 1.0F, 0, 0.0F}, {100, 1.0F, 0, 0.0F}}, nullptr},
        {"earlier delay beyond the block", {{5000, 1.0F, 0, 0.0F}, {100, 1.0F, 0, 0.0F}}, nullptr},
        {"earlier right delay at bl", {{0, 1.0F, 128, 0.0F}, {100, 1.0F, 0, 0.0F}}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess r = runnable();
        r.job.taps = row.taps;
        r.host.privates[jobfilename] = r.job.bytes();
        // Calling an empty std::function throws, so rows without a spoil step have to be skipped
        // here.
        if (row.spoil) row.spoil(jobbytes(r));
        runraw(r);
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.host.printed, std::vector<std::string>{cannotread});
        EXPECT_EQ(r.host.flags(), START | ERROR | FIN);
        EXPECT_EQ(r.host.text(), "Bad echo-list!");
        EXPECT_TRUE(r.clean());
    }
}

// Values at the very edge of the rules are taken, and the job then ends as
// its size and the machine decide.
TEST(intake, counts_delays_and_lengths_at_their_bounds) {
    // Each row passes intake and then ends by its own means, so a failure here is one of running
    // the job, not of its values. Compare with bad_echo_lists: 2^28 is refused there, 2^28 - 1 is
    // accepted here, and so is an earlier delay of 7 when bl is 8.
    const struct {
        const char* name;
        std::function<void(inprocess&)> make;
        const char* text;
    } rows[] = {
        {"largest delay 1: blocks of 2 frames", [](inprocess& r) { r.job.taps = {{1, 0.5F, 0, 0.5F}}; }, "Finished"},
        {"earlier delays at bl - 1",
         [](inprocess& r) { r.job.taps = {{7, 0.5F, 7, 0.5F}, {0, 0.5F, 0, 0.5F}, {5, 0.5F, 4, 0.5F}}; }, "Finished"},
        {"largest delay 2^28 - 1: rings beyond the machine",
         [](inprocess& r) { r.job.taps = {{(1 << 28) - 1, 0.5F, 0, 0.0F}}; }, "Sub: Out of mem!"},
        {"largest test-mode datalen: the disc fills up",
         [](inprocess& r) {
             r.job.p.testmode = 1;
             // INT32_MAX is odd; one less is the largest length made of whole 16-bit samples.
             r.job.p.datalen = INT32_MAX - 1;
             r.job.taps = {{1000, 0.5F, 0, 0.0F}};
         },
         "Write error!"},
        {"largest stereo test-mode datalen: the disc fills up",
         [](inprocess& r) {
             r.job.p.testmode = 1;
             r.job.p.stereoin = r.job.p.stereoout = 1;
             // Stereo needs a multiple of 4, and 2147483644 is the largest one that fits.
             r.job.p.datalen = INT32_MAX - 3;
             r.job.taps = {{1000, 0.5F, 0, 0.0F}};
         },
         "Write error!"},
        {"largest datalen from a short source", [](inprocess& r) { r.job.p.datalen = INT32_MAX - 1; }, "Read error!"},
        {"largest dataoffset", [](inprocess& r) { r.job.p.dataoffset = INT32_MAX; }, "Read error!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess r = runnable();
        // The limits of 32 MiB of memory and 1 MiB of file are what make the oversized rows fail
        // quickly. Rings for a bl of 2^28 go far beyond the first, and the test-mode lengths near
        // 2 GiB run into the second.
        r.host.memorylimit = std::size_t{32} << 20;
        r.host.filelimit = std::size_t{1} << 20;
        row.make(r);
        r.run();
        // Once a job is accepted the exit code is 0 even if it fails later; the message alone
        // tells the outcomes apart.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.host.text(), row.text);
        EXPECT_TRUE(r.clean());
    }
}

TEST(intake, names_at_their_bound) {
    // 299 bytes and the NUL in the last byte of the field; what follows a
    // NUL is not part of the name.
    inprocess r = runnable();
    const std::string src(299, 's');
    const std::string dst(299, 'd');
    // The source is moved to the long name and the short one removed, so the job can finish only
    // if all 299 characters are used for the lookup.
    r.host.files[src] = r.host.files["src"];
    r.host.files.erase("src");
    // c_str() ends in a NUL, so copying NAMELEN bytes takes the 299 characters and the terminator
    // and fills the field exactly.
    std::memcpy(r.job.p.srcname, src.c_str(), NAMELEN);
    // The 13 bytes are \"dst\", its NUL, \"trailing\" and the literal's own NUL. The output must
    // still appear under the plain name.
    std::memcpy(r.job.p.dstname, "dst\0trailing", 13);
    r.run();
    EXPECT_EQ(r.host.text(), "Finished");
    EXPECT_TRUE(r.hasdst());

    inprocess w = runnable();
    std::memcpy(w.job.p.dstname, dst.c_str(), NAMELEN);
    w.run();
    EXPECT_EQ(w.host.text(), "Finished");
    EXPECT_EQ(w.host.files.count(dst), 1U);
}

// Where the record and the message buffer may stand in the shared file, at
// the exact edges: a job that cannot reach them touches nothing.
TEST(intake, shared_offsets_at_their_bounds) {
    // The record takes 12 bytes and the text 33. They must lie inside the file and must not
    // overlap, so 45 bytes is the smallest file that can hold both. A record at 36 allows text at
    // 3, since 3 + 33 = 36, but not at 4. The wrapping rows would pass a 32-bit sum: 0xFFFFFFF8 +
    // 12 comes to 4.
    const struct {
        const char* name;
        std::size_t size;
        std::uint32_t status, msgbuf;
        bool reachable;
    } rows[] = {
        {"record in the last 12 bytes", 128, 116, 0, true},
        {"record one word further", 128, 120, 0, false},
        {"record one byte past the end", 127, 116, 0, false},
        {"text in the last 33 bytes", 128, 0, 95, true},
        {"text one byte further", 128, 0, 96, false},
        {"text right after the record", 128, 0, 12, true},
        {"text ending right at the record", 128, 36, 3, true},
        {"text running one byte into the record", 128, 36, 4, false},
        {"text overlapping the record from inside", 128, 0, 11, false},
        {"exactly both pieces", 45, 0, 12, true},
        {"one byte short of both pieces", 44, 0, 12, false},
        {"text offset that wraps", 128, 0, 0xFFFFFFF0, false},
        {"record offset that wraps", 128, 0xFFFFFFF8, 64, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess r = runnable();
        r.host.makeshared(0, row.size);
        // START is planted wherever the offset names a word of the file, including in rows that
        // must be refused. Otherwise those could fail for want of START rather than for their
        // offsets.
        if (row.status % 4 == 0 && row.status / 4 < r.host.shared.size()) r.host.shared[row.status / 4] = START;
        r.job.p.status = row.status;
        r.job.p.msgbuf = row.msgbuf;
        // The copy is taken after START is planted and before the run, so equality later means
        // that the worker wrote nothing, not even FIN.
        const auto before = r.host.shared;
        r.run();
        EXPECT_TRUE(r.clean());
        if (row.reachable) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.host.text(row.msgbuf), "Finished");
            EXPECT_EQ(r.host.shared[row.status / 4] & (STARTED | FIN), STARTED | FIN);
        } else {
            EXPECT_EQ(r.rc, 20);
            EXPECT_EQ(r.host.shared, before);
            EXPECT_FALSE(r.hasdst());
        }
    }
}

TEST(intake, ring_geometry_from_the_last_entry) {
    // Largest delay -> block bytes of a mono output block (2 x bl).
    const struct {
        std::int32_t ldelay, rdelay;
        std::int32_t bl;
    } rows[] = {{1, 0, 2}, {1000, 0, 1024}, {1023, 0, 1024}, {1024, 0, 2048}, {0, 700, 1024}};
    for (const auto& row : rows) {
        inprocess r;
        r.job.taps = {{row.ldelay, 0.5F, row.rdelay, 0.5F}};
        r.source(std::vector<std::int16_t>(static_cast<std::size_t>(3 * row.bl)));
        r.run();
        ASSERT_EQ(r.host.text(), "Finished");
        // The first write is not a sample block, so the block size is read from the second. The
        // assertion keeps the index valid if the job wrote less.
        ASSERT_GE(r.host.writes.size(), 2U);
        EXPECT_EQ(r.host.writes[1].second, 2 * row.bl) << row.ldelay << "/" << row.rdelay;
    }
}

TEST(intake, unreachable_controller_touches_nothing) {
    // These rows make the record or the message unusable in different ways: by file size, by
    // alignment, by overlap or by offset. The worker then has only the console and the exit code
    // to report with.
    const struct {
        const char* name;
        std::function<void(inprocess&)> spoil;
    } rows[] = {
        {"no shared file", [](inprocess& r) { r.host.shared.clear(); }},
        {"shared file too short", [](inprocess& r) { r.host.makeshared(START, 40); }},
        {"status not 4-aligned", [](inprocess& r) { r.job.p.status = 2; }},
        {"status beyond the file", [](inprocess& r) { r.job.p.status = 120; }},
        {"message buffer beyond the file", [](inprocess& r) { r.job.p.msgbuf = 100; }},
        {"offsets overlap", [](inprocess& r) { r.job.p.msgbuf = 8; }},
        {"huge offset", [](inprocess& r) { r.job.p.status = 0xFFFFFFFC; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess r = runnable();
        row.spoil(r);
        // Taken after the spoil step, because some rows replace or empty the shared file
        // themselves.
        const auto before = r.host.shared;
        r.run();
        EXPECT_EQ(r.rc, 20);
        EXPECT_EQ(r.host.printed, std::vector<std::string>{cannotread});
        EXPECT_EQ(r.host.shared, before);
        EXPECT_EQ(r.host.delayed, 200);
        EXPECT_TRUE(r.clean());
    }
}

TEST(intake, status_elsewhere_in_the_shared_file) {
    inprocess r = runnable();
    r.host.makeshared(0, 256);
    // The shared file is indexed in 32-bit words while the job gives byte offsets, hence the
    // division by 4. The record must be aligned for this; the text at 3 need not be, and it ends
    // at 36, well before the record at 200.
    r.host.shared[200 / 4] = START;
    r.job.p.status = 200;
    r.job.p.msgbuf = 3;  // any byte offset will do
    r.run();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host.text(3), "Finished");
    EXPECT_EQ(r.host.shared[200 / 4] & FIN, FIN);
}

}  // namespace
}  // namespace vaultrine::testing
