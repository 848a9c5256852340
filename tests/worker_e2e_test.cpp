// The real vaultrine-worker, driven through the controller library: console
// lines, exit codes, the pause, the status record, files on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

#include "controller/controller.h"
#include "support/inprocess.h"
#include "support/model.h"

namespace vaultrine::testing {
namespace {

namespace fs = std::filesystem;
using controller::exchange;
using controller::statusfile;
using controller::workerprocess;

// The worker's console text is compared whole, so the trailing newline is part of what each test
// expects.
const char* const cannotopen = "Could not open the tempfile!\n";
const char* const cannotread = "Error while reading tempfile!\n";

// Reads to the end of the stream. A file that is missing or can't be opened gives an empty vector
// rather than an error, so callers that index the result check its size first.
std::vector<std::uint8_t> slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates whatever the path held, so an empty vector leaves a file of zero bytes. The data is
// flushed when the stream goes out of scope at return, before a worker can be started on it. Write
// failures aren't reported.
void spit(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One exchange directory with a runnable job: mono, bl 8, a short source.
struct rig {
    exchange x;
    controller::job job;
    statusfile status;
    std::vector<std::int16_t> input;
    int rc = -1;
    std::string console;
    double seconds = 0;
    std::size_t stack = 0;  // the worker's stack limit; 0: ours

    // Leaves a job that would succeed as it stands, so a test changes just the part it is about. A
    // test that replaces the input must also write the source again and call job.source() with the
    // new length.
    rig() {
        job.taps = {{3, 0.5F, 0, 0.0F}, {7, -0.25F, 0, 0.0F}};
        input.resize(50);
        // A ramp from -7000 to 49 * 311 - 7000 = 8239, which fits 16 bits. The arithmetic is
        // unsigned and wraps for i below 23; the cast brings back the negative value.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int16_t>(i * 311 - 7000);
        spit(src(), bigendian(input));
        // The length is in bytes, not samples: 50 samples give 100.
        job.source(src().string(), 0, static_cast<std::int32_t>(input.size() * 2));
        job.destination(dst().string());
    }
    fs::path src() const { return x.dir() / "src.raw"; }
    fs::path dst() const { return x.dir() / "dst.aiff"; }

    // Writes the job and the status file (unless told not to) and runs the worker.
    void run(std::uint32_t flags = START, bool writefiles = true, const std::vector<std::string>& args = {}) {
        if (writefiles) {
            x.writejob(job.bytes());
            status = x.createstatus(flags);
        }
        const auto start = std::chrono::steady_clock::now();
        controller::spawnoptions how;
        how.args = args;
        how.stack = stack;
        workerprocess w(VAULTRINE_WORKER_PATH, x.dir(), how);
        rc = w.wait();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        console = w.console();
    }
    std::vector<std::int16_t> output() const {
        const auto d = slurp(dst());
        return d.size() <= 56 ? std::vector<std::int16_t>{} : frombigendian(d.data() + 56, d.size() - 56);
    }
};

// Intake failures: each row is its own test case, so CTest runs their pauses in parallel.
struct intakerow {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    std::function<void(rig&)> prepare;  // after the files are written
    // The entire expected output, compared for equality, so an extra line fails the row as well.
    std::string console;
    std::uint32_t flags;  // 0: the status file is not checked
    // Compared only when flags isn't 0.
    const char* text;
    std::function<void(rig&)> verify = nullptr;  // what else must hold afterwards
};

// GoogleTest finds this by argument-dependent lookup. Without it, a row would be printed as a dump
// of the struct's raw bytes.
void PrintTo(const intakerow& row, std::ostream* os) { *os << row.name; }

class intakefailure : public ::testing::TestWithParam<intakerow> {};

// Good files are written first and the row then spoils one thing, so the failure can be put down
// to that change. run() is told not to write files, as it would undo the damage.
TEST_P(intakefailure, prints_pauses_and_exits_20) {
    const intakerow& row = GetParam();
    rig r;
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);
    row.prepare(r);
    r.run(START, false);
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.console, row.console);
    // A lower bound alone, so a slow or loaded machine can't fail the test.
    EXPECT_GE(r.seconds, 4.0);
    if (row.flags != 0) {
        EXPECT_EQ(r.status.flags(), row.flags);
        EXPECT_EQ(r.status.text(), row.text);
    }
    // Intake fails before any output is begun, so the destination must not even exist as an empty
    // file.
    EXPECT_FALSE(fs::exists(r.dst()));
    if (row.verify) row.verify(r);
}

// Edits a serialised copy and writes it over the job file; r.job itself keeps its good values. The
// edit may resize the vector as well as patch it.
void rewritejob(rig& r, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    auto bytes = r.job.bytes();
    edit(bytes);
    r.x.writejob(bytes);
}

// The expected flags show how far intake got. START alone means the record is as the controller
// wrote it; an added FIN means the worker had accepted the shared file and closed the record;
// ERROR comes with a text. Cutting the job to 676 bytes keeps the word at 672, which the
// "statusoutside" row overwrites, but drops byte 730, which "badechomagic" spoils.
const intakerow intakerows[] = {
    {"missing", [](rig& r) { fs::remove(r.x.jobfile()); }, cannotopen, START, ""},
    {"short", [](rig& r) { rewritejob(r, [](auto& b) { b.resize(100); }); }, cannotread, START, ""},
    {"wrongmagic", [](rig& r) { rewritejob(r, [](auto& b) { b[1] = 't'; }); },
     std::string("Invalid temp file!\n") + cannotread, START, ""},
    {"startwithabort", [](rig& r) { r.status.setbits(ABORT); }, cannotread, START | ABORT | FIN, ""},
    {"onlyparameterblock", [](rig& r) { rewritejob(r, [](auto& b) { b.resize(676); }); }, cannotread,
     START | FIN, ""},
    {"badechomagic", [](rig& r) { rewritejob(r, [](auto& b) { b[730] = 'X'; }); }, cannotread,
     START | ERROR | FIN, "Not a Vaultrine echo-list v1!"},
    {"badparameters", [](rig& r) { rewritejob(r, [](auto& b) { putbe32(&b[8], 3); }); }, cannotread,
     START | ERROR | FIN, "Bad job parameters!"},
    {"jobfilesymlink",
     [](rig& r) {
         // The valid job is moved rather than replaced, so following the link would find a good
         // file. The refusal must therefore come from the link itself.
         const fs::path planted = r.x.dir() / "planted";
         fs::rename(r.x.jobfile(), planted);
         fs::create_symlink(planted, r.x.jobfile());
     },
     cannotopen, START, ""},
    {"jobfilegroupwritable", [](rig& r) { ::chmod(r.x.jobfile().c_str(), 0620); }, cannotopen, START, ""},
    {"jobfileotherwritable", [](rig& r) { ::chmod(r.x.jobfile().c_str(), 0602); }, cannotopen, START, ""},
    {"jobfileisdirectory",
     [](rig& r) {
         // The name has to be free first: neither a directory nor a FIFO can be created over an
         // existing file.
         fs::remove(r.x.jobfile());
         fs::create_directory(r.x.jobfile());
     },
     cannotopen, START, ""},
    {"sharedmissing", [](rig& r) { fs::remove(r.x.sharedfile()); }, cannotread, 0, ""},
    {"sharedsymlink",
     [](rig& r) {
         // Renaming keeps the same underlying file, so the record can still be checked for START
         // after the move.
         const fs::path planted = r.x.dir() / "planted.shm";
         fs::rename(r.x.sharedfile(), planted);
         fs::create_symlink(planted, r.x.sharedfile());
     },
     cannotread, START, ""},
    {"sharedgroupwritable", [](rig& r) { ::chmod(r.x.sharedfile().c_str(), 0660); }, cannotread, START, ""},
    {"statusoutside", [](rig& r) { rewritejob(r, [](auto& b) { putbe32(&b[672], 4096); }); }, cannotread, START,
     ""},
    // A FIFO planted in T: must be refused, not waited on.
    {"jobfilefifo",
     [](rig& r) {
         fs::remove(r.x.jobfile());
         ::mkfifo(r.x.jobfile().c_str(), 0600);
     },
     cannotopen, START, ""},
    {"sharedotherwritable", [](rig& r) { ::chmod(r.x.sharedfile().c_str(), 0602); }, cannotread, START, ""},
    {"sharedisdirectory",
     [](rig& r) {
         // The file that the status record was created on is gone from the directory, so this row
         // and the others that replace it carry flags 0 and rely on the console and exit code.
         fs::remove(r.x.sharedfile());
         fs::create_directory(r.x.sharedfile());
     },
     cannotread, 0, ""},
    {"sharedfifo",
     [](rig& r) {
         fs::remove(r.x.sharedfile());
         ::mkfifo(r.x.sharedfile().c_str(), 0600);
     },
     cannotread, 0, ""},
    {"sharedempty",
     [](rig& r) {
         fs::remove(r.x.sharedfile());
         // A regular file of zero bytes, too small to hold a status record, under the name the
         // worker looks for.
         spit(r.x.sharedfile(), {});
     },
     cannotread, 0, ""},
    // A link to some other file that looks like a shared file: the worker
    // would write FIN into it, or map it, if it followed the link.
    {"sharedsymlinktovictim",
     [](rig& r) {
         // A copy is a separate file with the right size and contents, so nothing but the link
         // gives it away. It has to be made before the original is removed.
         const fs::path victim = r.x.dir() / "victim";
         fs::copy_file(r.x.sharedfile(), victim);
         fs::remove(r.x.sharedfile());
         fs::create_symlink(victim, r.x.sharedfile());
     },
     cannotread, 0, "",
     [](rig& r) {
         // START sits in the first four bytes in the machine's own byte order and the rest is
         // zero. Comparing the whole file catches a write at any offset, not just a changed flag.
         std::vector<std::uint8_t> want(controller::SHAREDSIZE, 0);  // as the controller wrote it
         const std::uint32_t start = START;
         std::memcpy(want.data(), &start, sizeof start);
         EXPECT_EQ(slurp(r.x.dir() / "victim"), want);
     }},
};

// Names each instance after its row, so a failure shows up as the row's name instead of an index.
INSTANTIATE_TEST_SUITE_P(worker, intakefailure, ::testing::ValuesIn(intakerows),
                         [](const ::testing::TestParamInfo<intakerow>& info) { return std::string(info.param.name); });

// Root can open the file whoever owns it, so a refusal here has to come from a check of the owner
// and not from a failed open.
TEST(worker, job_file_owned_by_another_user_is_refused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    rig r;
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);
    ASSERT_EQ(::chown(r.x.jobfile().c_str(), 65534, 65534), 0);
    r.run(START, false);
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.console, cannotopen);
    EXPECT_EQ(r.status.flags(), START);
}

// A foreign shared file is reported with the read message, where a foreign job file gives the open
// message. The flags and text must stay as created, since the worker may not write to a file it
// has refused.
TEST(worker, shared_file_owned_by_another_user_is_refused_untouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    rig r;
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);
    ASSERT_EQ(::chown(r.x.sharedfile().c_str(), 65534, 65534), 0);
    r.run(START, false);
    EXPECT_EQ(r.rc, 20);
    EXPECT_EQ(r.console, cannotread);
    EXPECT_EQ(r.status.flags(), START);
    EXPECT_EQ(r.status.text(), "");
    EXPECT_FALSE(fs::exists(r.dst()));
}

// Opening the destination with truncation would cut the record the worker reports through, so the
// unchanged size matters as much as the text. Intake has already succeeded at this point: STARTED
// is set and the exit code is 0, not 20.
TEST(worker, destination_that_is_the_shared_file_is_refused) {
    rig r;
    r.job.destination(r.x.sharedfile().string());
    r.run();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(fs::file_size(r.x.sharedfile()), controller::SHAREDSIZE);
    EXPECT_EQ(r.status.text(), "Could not open destination file!");
    EXPECT_EQ(r.status.flags() & (STARTED | ERROR | FIN), STARTED | ERROR | FIN);
}

TEST(worker, runs_a_job_silently_and_matches_the_model) {
    rig r;
    // The extra arguments must have no effect, not even a line on the console.
    r.run(START, true, {"--ignored", "arguments"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(r.status.text(), "Finished");
    // ERROR is in the mask but not in the expected value, which proves that it is clear. Flags
    // outside the mask are left unchecked.
    EXPECT_EQ(r.status.flags() & (STARTED | MSG | ERROR | FIN), STARTED | MSG | FIN);
    EXPECT_EQ(r.output(), modeloutput(r.job.p, r.job.taps, r.input));
    const auto d = slurp(r.dst());
    ASSERT_GE(d.size(), 56U);
    // The output opens with the job's header, byte for byte. Bytes 54 and 55 are zero and the
    // audio starts at 56, the offset that output() relies on.
    EXPECT_TRUE(std::equal(r.job.header.begin(), r.job.header.end(), d.begin()));
    EXPECT_EQ(d[54], 0);
    EXPECT_EQ(d[55], 0);
}

TEST(worker, feedback_stereo_and_ring_out_jobs_match_the_model) {
    const struct {
        const char* name;
        int stereoin, stereoout, separate, feedback, tail;
    } rows[] = {
        {"stereo cross-mixed feedback, ring-out", 1, 1, 0, 60, 1},
        {"stereo separate feedback", 1, 1, 1, -40, 0},
        {"mono to stereo feedback, ring-out", 0, 1, 0, 75, 1},
        {"mono feedback, ring-out", 0, 0, 0, 120, 1},
        {"stereo to mono plain, ring-out", 1, 0, 0, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        // A reference into the job, so these settings are part of what run() serialises and also
        // what the model is given below.
        jobparams& p = r.job.p;
        p.stereoin = row.stereoin;
        p.stereoout = row.stereoout;
        p.separate = row.separate;
        p.feedback = row.feedback;
        p.tail = row.tail;
        p.cross = 30;
        p.dry = 80;
        p.damp = 0.3F;
        p.dcdiv = 400.0F;
        // The largest delay is 40, so a block is 64 frames and the 700 input frames span almost
        // eleven blocks. That gives the feedback several rounds and leaves the last block partly
        // filled.
        r.job.taps = {{6, 0.6F, 9, -0.5F}, {13, 0.4F, 2, 0.3F}, {40, 0.3F, 37, 0.35F}};
        // Stereo input is interleaved, so it needs two samples a frame: 1400 instead of 700.
        r.input.resize(700 * static_cast<std::size_t>(row.stereoin + 1));
        for (std::size_t i = 0; i < r.input.size(); ++i) {
            r.input[i] = static_cast<std::int16_t>(12000.0 * std::sin(static_cast<double>(i) * 0.05));
        }
        spit(r.src(), bigendian(r.input));
        r.job.source(r.src().string(), 0, static_cast<std::int32_t>(r.input.size() * 2));
        r.run();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status.text(), "Finished");
        // The comparison is exact, with no tolerance for rounding: the worker and the model must
        // agree on each sample.
        EXPECT_EQ(r.output(), modeloutput(p, r.job.taps, r.input));
    }
}

// The kernels' arrays are in memory allocated with the job: a worker whose
// stack, and so each of its threads' stacks, is 128 KiB runs the feedback
// kernel of every layout, and the plain one, to the end, with either driver:
// a tap 140000 samples away makes rings and segments too large for the
// threaded driver's budget, and the serial driver runs the job.
TEST(worker, runs_every_layout_on_a_small_stack) {
    const struct {
        const char* name;
        int stereoin, stereoout, separate, feedback;
        std::int32_t longest;  // delay of the last tap, in samples
    } rows[] = {
        {"stereo separate feedback", 1, 1, 1, 50, 13000},
        {"stereo cross-mixed feedback", 1, 1, 0, 50, 13000},
        {"mono to stereo feedback", 0, 1, 0, 50, 13000},
        {"stereo to mono feedback", 1, 0, 0, 50, 13000},
        {"mono feedback", 0, 0, 0, 50, 13000},
        {"stereo cross-mixed plain", 1, 1, 0, 0, 13000},
        {"stereo separate feedback, serial driver", 1, 1, 1, 50, 140000},
        {"stereo cross-mixed feedback, serial driver", 1, 1, 0, 50, 140000},
        {"mono feedback, serial driver", 0, 0, 0, 50, 140000},
        {"stereo cross-mixed plain, serial driver", 1, 1, 0, 0, 140000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        r.stack = 128 << 10;
        jobparams& p = r.job.p;
        p.stereoin = row.stereoin;
        p.stereoout = row.stereoout;
        p.separate = row.separate;
        p.feedback = row.feedback;
        p.tail = 1;
        p.cross = 30;
        p.dry = 100;
        p.damp = 0.3F;
        p.dcdiv = 4410.0F;
        r.job.taps = {{4410, 0.5F, 4410, 0.45F}, {8821, 0.35F, 8820, 0.3F}, {row.longest, 0.2F, row.longest, 0.2F}};
        r.input.resize(300000 * static_cast<std::size_t>(row.stereoin + 1));
        for (std::size_t i = 0; i < r.input.size(); ++i) {
            const double tone = 9000.0 * std::sin(static_cast<double>(i) * 0.013);
            r.input[i] = static_cast<std::int16_t>(tone + static_cast<double>((i * 7919) % 2001) - 1000.0);
        }
        spit(r.src(), bigendian(r.input));
        r.job.source(r.src().string(), 0, static_cast<std::int32_t>(r.input.size() * 2));
        r.run();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status.text(), "Finished");
        EXPECT_EQ(r.status.flags() & (ERROR | FIN), FIN);
        EXPECT_TRUE(r.output() == modeloutput(p, r.job.taps, r.input));
    }
}

TEST(worker, writes_as_many_frames_as_the_output_length_rule_says) {
    const struct {
        std::size_t frames;
        std::int32_t maxdelay;  // bl is the power of two above
        int tail, stereo;
    } rows[] = {
        {50, 7, 0, 0},  {50, 7, 1, 0},  {48, 7, 1, 0},  {7, 7, 1, 0},   {8, 7, 1, 0}, {0, 7, 1, 0},
        {50, 7, 1, 1},  {5, 7, 1, 1},   {300, 100, 1, 1}, {100, 100, 1, 0}, {129, 100, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.frames << " frames, M " << row.maxdelay << ", tail " << row.tail
                                          << ", stereo " << row.stereo);
        rig r;
        jobparams& p = r.job.p;
        p.tail = row.tail;
        p.stereoin = p.stereoout = row.stereo;
        r.job.taps = {{row.maxdelay, 0.5F, 0, 0.0F}};
        r.input.assign(row.frames * static_cast<std::size_t>(row.stereo + 1), 1000);
        spit(r.src(), bigendian(r.input));
        r.job.source(r.src().string(), 0, static_cast<std::int32_t>(r.input.size() * 2));
        // The expected length comes from the controller's own functions, so this test fails if the
        // worker and the controller stop agreeing on the rule.
        const std::int64_t frames = controller::outputframes(static_cast<std::int64_t>(row.frames),
                                                             controller::blocklength(row.maxdelay), row.tail != 0);
        r.run();
        EXPECT_EQ(r.status.text(), "Finished");
        // Each frame takes two bytes a channel after the 56 leading bytes, so 100 stereo output
        // frames would make 56 + 400 = 456 bytes.
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(r.dst())), 56 + frames * 2 * (row.stereo + 1));
    }
}

TEST(worker, full_destination_is_a_write_error) {
    rig r;
    // On Linux this device opens normally and then fails each write for lack of space, so the open
    // succeeds and the error comes from writing.
    r.job.destination("/dev/full");
    r.run();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status.text(), "Write error!");
    EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
}

// A write can also fail by a signal: a FIFO whose reader went away, a file
// beyond the size limit. Either must end the job with "Write error!".
TEST(worker, destination_write_refused_by_the_system_is_a_write_error) {
    const struct {
        const char* name;
        bool fifo;
    } rows[] = {{"FIFO whose reader goes away", true}, {"file beyond the size limit", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        r.job.p.testmode = 1;
        r.job.taps = {{1000, 0.5F, 0, 0.0F}};
        // 16 MiB is 8192 blocks of 2048 bytes, far more than the size limit below allows or a pipe
        // holds by default, so the worker is still writing when the failure strikes.
        r.job.p.datalen = 1 << 24;
        int reader = -1;
        if (row.fifo) {
            ASSERT_EQ(::mkfifo(r.dst().c_str(), 0600), 0);
            // Opening without blocking succeeds although there is no writer yet. Close-on-exec
            // matters too: a worker that inherited this end would itself count as a reader, and
            // closing it here would not break the pipe.
            reader = ::open(r.dst().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        // The job and status files are written before the limit is lowered, because the limit
        // applies to this process as well.
        r.x.writejob(r.job.bytes());
        r.status = r.x.createstatus(START);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        if (!row.fifo) {
            rlimit small = saved;
            small.rlim_cur = 100000;  // the worker inherits it
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        // The limit is copied when the process is created, so the next line can restore it here at
        // once without lifting it for the worker.
        workerprocess w(VAULTRINE_WORKER_PATH, r.x.dir());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Closing the reader before the worker opens the FIFO would test a failed open instead.
        // The wait for CLOCK makes sure that blocks are flowing, and poll() ends the loop if the
        // worker stops early.
        if (row.fifo) {
            while ((r.status.flags() & CLOCK) != CLOCK && !w.poll()) std::this_thread::yield();
            ::close(reader);
        }
        // SIGPIPE and SIGXFSZ end a process by default, so a normal exit with a final status shows
        // that the worker outlived the signal.
        EXPECT_EQ(w.wait(), 0);
        EXPECT_EQ(r.status.text(), "Write error!");
        EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
    }
}

// Each row spoils the source or the job before run() serialises it. Cutting the file to 37 of its
// 100 bytes also splits a sample in two. Seeking past the end of a regular file succeeds, so the
// offset row is a read error and not a failed open.
TEST(worker, source_problems_end_the_job) {
    const struct {
        const char* name;
        std::function<void(rig&)> prepare;
        const char* text;
    } rows[] = {
        {"missing", [](rig& r) { fs::remove(r.src()); }, "Could not open source file!"},
        {"a directory",
         [](rig& r) {
             fs::remove(r.src());
             fs::create_directory(r.src());
         },
         "Could not open source file!"},
        {"shorter than the job says", [](rig& r) { fs::resize_file(r.src(), 37); }, "Read error!"},
        {"offset beyond its end", [](rig& r) { r.job.p.dataoffset = 1 << 20; }, "Read error!"},
        // Opens, but every read fails with EIO: address 0 of the worker itself.
        {"unreadable", [](rig& r) { r.job.source("/proc/self/mem", 0, 100); }, "Read error!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        row.prepare(r);
        r.run();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.console, "");
        EXPECT_EQ(r.status.text(), row.text);
        EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
    }
}

TEST(worker, source_without_read_permission_cannot_be_opened) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
    rig r;
    ASSERT_EQ(::chmod(r.src().c_str(), 0), 0);
    r.run();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status.text(), "Could not open source file!");
    // A source that can't be opened must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(r.dst()));
}

// The process's state letter in /proc: 'T' once SIGSTOP has taken hold.
char processstate(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then
    // the state, S. An unreadable file gives an empty string and so '?'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Whether every thread of process `pid` is stopped: the first one can be
// while another still finishes a read.
bool allstopped(pid_t pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    }
    // If the task directory can't be opened the loop has no entries, and the error code keeps a
    // vanished process from counting as stopped.
    return !ec;
}

// The file position of the descriptor that process `pid` holds on `file`, or -1.
std::int64_t readposition(pid_t pid, const fs::path& file) {
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        // The link text must equal the path exactly, so the caller passes the name as the kernel
        // reports it. A link that can't be read yields an empty path and is skipped.
        if (fs::read_symlink(entry.path(), ec) != file) continue;
        std::ifstream info(fs::path("/proc") / std::to_string(pid) / "fdinfo" / entry.path().filename());
        std::string key;
        std::int64_t value = -1;
        // The file holds lines of a key and a number, such as "pos: 4096". Reading stops at the
        // first value that isn't a number.
        while (info >> key >> value) {
            if (key == "pos:") return value;
        }
    }
    return -1;
}

TEST(worker, source_truncated_while_it_is_read_ends_in_a_read_error) {
    rig r;
    r.job.taps = {{1000, 0.5F, 600, 0.25F}};  // bl 1024: 2048 bytes a block
    const std::int32_t blockbytes = 2048;
    const std::int32_t blocks = 4000;
    r.input.resize(static_cast<std::size_t>(blocks) * 1024);
    for (std::size_t i = 0; i < r.input.size(); ++i) r.input[i] = static_cast<std::int16_t>((i * 7919) % 30011 - 15000);
    spit(r.src(), bigendian(r.input));
    r.job.source(r.src().string(), 0, blocks * blockbytes);
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);

    // Stop the worker once it streams, cut the source a few blocks ahead of
    // where it reads, and let it go on. It reads ahead of what it posts: where
    // it has read to is the position of its source descriptor. On two CPUs it
    // has one reader, which reads in turn and so moves that position (two
    // read by position, which leaves it).
    cpu_set_t mine, two;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
        if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &two);
            ++n;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    workerprocess w(VAULTRINE_WORKER_PATH, r.x.dir());
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    while ((r.status.flags() & CLOCK) != CLOCK) ASSERT_FALSE(w.poll()) << "ended before its first block";
    ASSERT_EQ(::kill(w.pid(), SIGSTOP), 0);
    // On a busy machine the worker may finish between its CLOCK and the stop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (processstate(w.pid()) != 'T' || !allstopped(w.pid())) {
        if (processstate(w.pid()) == 'Z') GTEST_SKIP() << "the worker finished before it could be stopped";
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the worker's threads did not all stop";
        std::this_thread::yield();
    }
    const std::int64_t at = readposition(w.pid(), r.src());
    ASSERT_GE(at, 0) << "the worker holds no source descriptor";
    const auto read = static_cast<std::int32_t>(at / blockbytes);
    ASSERT_LT(read + 3, blocks) << "the worker was too far ahead to cut the source";
    const std::int32_t k = read + 3;  // the source now ends inside block k
    fs::resize_file(r.src(), static_cast<std::uintmax_t>(k) * blockbytes + blockbytes / 2);
    ASSERT_EQ(::kill(w.pid(), SIGCONT), 0);
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(r.status.text(), "Read error!");
    EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
    // The header and the k - 1 blocks before the cut, as an uncut run has them.
    const auto out = r.output();
    ASSERT_EQ(fs::file_size(r.dst()), 56U + static_cast<std::uintmax_t>(k - 1) * blockbytes);
    const auto full = modeloutput(r.job.p, r.job.taps, r.input);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin()));
}

TEST(worker, source_that_cannot_be_positioned_is_refused) {
    // A pipe holding the data at an offset: read from its start, the job
    // would finish with the wrong samples.
    rig r;
    const fs::path pipe = r.x.dir() / "src.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int fd = ::open(pipe.c_str(), O_RDWR);  // a writer, so the worker's open does not wait
    ASSERT_GE(fd, 0);
    // Eight filler bytes precede the samples. A worker that ignored the offset would take them for
    // four loud samples and shift all the rest.
    std::vector<std::uint8_t> bytes(8, 0x7F);
    const auto data = bigendian(r.input);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The 108 bytes fit into the pipe's buffer, so this write returns although no worker is
    // running yet.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    r.job.source(pipe.string(), 8, static_cast<std::int32_t>(data.size()));
    r.run();
    ::close(fd);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status.text(), "Could not open source file!");
    EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
    EXPECT_FALSE(fs::exists(r.dst()));
}

TEST(worker, pipe_whose_data_starts_at_its_start_is_read) {
    rig r;
    const fs::path pipe = r.x.dir() / "src.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // This end stays open until the run is over, so the worker gets no end of file and has to stop
    // at the length the job gives.
    const int fd = ::open(pipe.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const auto data = bigendian(r.input);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    r.job.source(pipe.string(), 0, static_cast<std::int32_t>(data.size()));
    r.run();
    ::close(fd);
    EXPECT_EQ(r.status.text(), "Finished");
    EXPECT_EQ(r.output(), modeloutput(r.job.p, r.job.taps, r.input));
}

// The source fed through a FIFO and the destination drained from one, both
// in small uneven pieces, over several of the worker's pieces: it reads
// ahead and writes behind on pipes as on files.
TEST(worker, source_and_destination_fifos_stream_through) {
    for (const int stereo : {0, 1}) {
        SCOPED_TRACE(stereo != 0 ? "stereo" : "mono");
        rig r;
        r.job.p.stereoin = r.job.p.stereoout = stereo;
        r.job.p.damp = 0.3F;
        r.job.p.tail = 1;
        // The largest delay is 4000 or 4001, so a block is 4096 frames either way, and 700001
        // frames don't divide evenly into blocks.
        r.job.taps = {{300, 0.5F, 200, 0.4F}, {4000 + stereo, -0.3F, 4000, 0.3F}};
        r.input.resize(static_cast<std::size_t>(700001 * (stereo + 1)));
        for (std::size_t i = 0; i < r.input.size(); ++i) r.input[i] = static_cast<std::int16_t>((i * 7919) % 30011 - 15000);
        const auto data = bigendian(r.input);
        const fs::path in = r.x.dir() / "src.fifo";
        const fs::path out = r.x.dir() / "dst.fifo";
        ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
        const int feed = ::open(in.c_str(), O_RDWR | O_CLOEXEC);  // a writer before the worker opens it
        const int drain = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // and a reader
        ASSERT_GE(feed, 0);
        ASSERT_GE(drain, 0);
        // Non-blocking mode was needed just to open the FIFO without waiting for a writer. Once it
        // is cleared, reads wait for data instead of failing whenever the pipe is empty.
        ASSERT_EQ(::fcntl(drain, F_SETFL, 0), 0);
        r.job.source(in.string(), 0, static_cast<std::int32_t>(data.size()));
        r.job.destination(out.string());
        // The source is about 1.4 MB in mono and twice that in stereo, more than a pipe holds by
        // default. Feeding and draining must therefore go on while run() waits, or both sides
        // would block.
        std::thread feeder([&] {
            std::size_t at = 0;
            // Piece sizes run 1, 8, 57, 400, 2801, 9635 and so on, between 1 and 9973. Odd sizes
            // split samples, so the worker has to join what separate reads deliver.
            for (std::size_t n = 1; at < data.size(); n = n * 7 % 9973 + 1) {
                const std::size_t piece = std::min(n, data.size() - at);
                const ssize_t put = ::write(feed, data.data() + at, piece);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
        });
        std::vector<std::uint8_t> got;
        std::thread drainer([&] {
            // End of file before anything came: the worker has not opened it yet.
            std::vector<std::uint8_t> buffer(6007);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                const ssize_t n = ::read(drain, buffer.data(), buffer.size() - got.size() % 13);
                // A zero-length read ends the loop once data has arrived. Before that it is
                // retried for up to 30 seconds, so a worker that never opens the FIFO can't hang
                // the test.
                if (n < 0 || (n == 0 && (!got.empty() || std::chrono::steady_clock::now() > until))) break;
                if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
        });
        r.run();
        // Both threads must be joined before their descriptors are closed and before the collected
        // bytes are read.
        feeder.join();
        drainer.join();
        ::close(feed);
        ::close(drain);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status.text(), "Finished");
        ASSERT_GE(got.size(), 56U);
        EXPECT_TRUE(frombigendian(got.data() + 56, got.size() - 56) == modeloutput(r.job.p, r.job.taps, r.input));
    }
}

// While it lives, the calling thread (and the worker it starts) runs on its
// first n CPUs; 0 leaves it all of them.
struct firstcpus {
    cpu_set_t mine{};
    explicit firstcpus(int n) {
        ::sched_getaffinity(0, sizeof mine, &mine);
        if (n == 0) return;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; ++c) {
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &few);
                ++k;
            }
        }
        ::sched_setaffinity(0, sizeof few, &few);
    }
    ~firstcpus() { ::sched_setaffinity(0, sizeof mine, &mine); }
    firstcpus(const firstcpus&) = delete;
    firstcpus& operator=(const firstcpus&) = delete;
};

// Waits up to `limit` for `done` (what the status record shows).
bool awaitstatus(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A controller in step with the worker: the source FIFO gets two blocks,
// then each next block only once the CLOCK of the block before is posted,
// as a controller that feeds the worker what it has itself would. The worker
// posts each CLOCK with the blocks it has, on one CPU as on all of them, and
// the result is the model's.
TEST(worker, a_streamed_source_is_processed_as_its_blocks_arrive) {
    const struct {
        const char* name;
        int stereo;
        std::int32_t feedback;
        int cpus;
    } rows[] = {{"plain mono, one CPU", 0, 0, 1},
                {"plain mono, all CPUs", 0, 0, 0},
                {"feedback stereo, one CPU", 1, 50, 1},
                {"feedback stereo, all CPUs", 1, 50, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        r.job.p.stereoin = r.job.p.stereoout = row.stereo;
        r.job.p.feedback = row.feedback;
        r.job.p.dcdiv = 4410.0F;
        r.job.p.damp = 0.3F;
        r.job.taps = {{300, -0.3F, 301, 0.2F}, {1000, 0.5F, 600, 0.25F}};  // bl 1024
        const std::int32_t blocks = 40;
        const std::size_t block = std::size_t{2048} << row.stereo;
        r.input.resize((blocks * block + 700 * 2 * (row.stereo + 1)) / 2);
        for (std::size_t i = 0; i < r.input.size(); ++i) r.input[i] = static_cast<std::int16_t>((i * 7919) % 30011 - 15000);
        const auto data = bigendian(r.input);
        const fs::path fifo = r.x.dir() / "src.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer before the worker opens it
        ASSERT_GE(feed, 0);
        r.job.source(fifo.string(), 0, static_cast<std::int32_t>(data.size()));
        r.x.writejob(r.job.bytes());
        r.status = r.x.createstatus(START);
        std::optional<workerprocess> w;
        {
            const firstcpus few(row.cpus);
            w.emplace(VAULTRINE_WORKER_PATH, r.x.dir());
        }
        ASSERT_EQ(::write(feed, data.data(), 2 * block), static_cast<ssize_t>(2 * block));
        // After the CLOCK of block c (from 1) the worker has c blocks left to read.
        for (std::int32_t c = 1; c + 1 < blocks; ++c) {
            ASSERT_TRUE(awaitstatus([&] { return r.status.total() != 0 && r.status.progress() <= blocks - c; }, std::chrono::seconds(5)))
                << "no CLOCK for block " << c << " within 5 s of its next block, progress " << r.status.progress();
            EXPECT_GE(fs::file_size(r.dst()), 56 + c * block) << "a CLOCK before its block was written";
            ASSERT_EQ(::write(feed, data.data() + (c + 1) * block, block), static_cast<ssize_t>(block));
        }
        const std::size_t rest = data.size() - blocks * block;
        ASSERT_EQ(::write(feed, data.data() + blocks * block, rest), static_cast<ssize_t>(rest));
        ::close(feed);
        EXPECT_EQ(w->wait(), 0);
        EXPECT_EQ(r.status.text(), "Finished");
        EXPECT_TRUE(r.output() == modeloutput(r.job.p, r.job.taps, r.input));
    }
}

// A source fed at the audio rate, ABORT a second in: the worker ends within
// about a block, with every block whose CLOCK it posted written, not once a
// whole segment of the source has come nor after a read it no longer needs.
TEST(worker, abort_ends_a_job_fed_at_the_audio_rate_within_about_a_block) {
    rig r;
    r.job.taps = {{1000, 0.5F, 0, 0.0F}};  // bl 1024: 2048 bytes a block, 23 ms of audio
    const std::int32_t frames = 20 * 44100;
    r.input.resize(frames);
    for (std::size_t i = 0; i < r.input.size(); ++i) r.input[i] = static_cast<std::int16_t>((i * 7919) % 30011 - 15000);
    const auto data = bigendian(r.input);
    const fs::path fifo = r.x.dir() / "src.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int feed = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    r.job.source(fifo.string(), 0, static_cast<std::int32_t>(data.size()));
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);
    workerprocess w(VAULTRINE_WORKER_PATH, r.x.dir());
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // 441 frames every 10 ms, on a schedule of its own.
        const auto begun = std::chrono::steady_clock::now();
        for (std::size_t at = 0, i = 1; at < data.size() && !stop; ++i) {
            const std::size_t piece = std::min<std::size_t>(882, data.size() - at);
            if (::write(feed, data.data() + at, piece) == static_cast<ssize_t>(piece)) at += piece;
            std::this_thread::sleep_until(begun + i * std::chrono::milliseconds(10));
        }
    });
    ASSERT_TRUE(awaitstatus([&] { return (r.status.flags() & STARTED) != 0; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.status.setbits(ABORT);
    const auto aborted = std::chrono::steady_clock::now();
    const bool ended = awaitstatus([&] { return (r.status.flags() & FIN) != 0; }, std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - aborted).count();
    stop = true;
    feeder.join();
    ::close(feed);
    EXPECT_EQ(w.wait(), 0);
    ASSERT_TRUE(ended);
    EXPECT_LT(seconds, 2.0) << "from ABORT to FIN";
    EXPECT_EQ(r.status.text(), "Interrupted");
    // tail 0: progress = blocks still to read + 1. A second of audio is 43 blocks.
    const std::int64_t written = r.status.total() - 1 - r.status.progress();
    std::printf("[ worker ] ABORT to FIN in %.3f s, %lld blocks written\n", seconds, static_cast<long long>(written));
    EXPECT_GE(written, 20);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(r.dst())), 56 + written * 2048);
}

TEST(worker, fifo_without_a_peer_does_not_hold_the_worker) {
    const struct {
        const char* name;
        bool source;
        const char* text;
    } rows[] = {{"source: no data ever comes", true, "Read error!"},
                {"destination", false, "Could not open destination file!"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig r;
        const fs::path fifo = r.x.dir() / "peerless.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        if (row.source) {
            r.job.source(fifo.string(), 0, 100);
        } else {
            r.job.destination(fifo.string());
        }
        r.x.writejob(r.job.bytes());
        r.status = r.x.createstatus(START);
        // The worker is started directly because run() would wait without a time limit, and a
        // worker stuck on the FIFO would then hang the test instead of failing it.
        workerprocess w(VAULTRINE_WORKER_PATH, r.x.dir());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!w.poll() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Polls once more, so a worker that ended just as the deadline passed still counts as
        // finished.
        ASSERT_TRUE(w.poll()) << "the worker still waits for the other end";
        EXPECT_EQ(w.wait(), 0);
        EXPECT_EQ(r.status.text(), row.text);
        EXPECT_EQ(r.status.flags() & (ERROR | FIN), ERROR | FIN);
    }
}

// The two links give the same file a different name, so comparing path strings would miss them.
// The contents are saved before the run to show that the source was neither truncated nor
// overwritten.
TEST(worker, destination_that_is_the_source_is_left_untouched) {
    for (const char* how : {"same name", "hard link", "symbolic link"}) {
        SCOPED_TRACE(how);
        rig r;
        const auto before = slurp(r.src());
        const fs::path other = r.x.dir() / "other.raw";
        if (std::string(how) == "same name") {
            r.job.destination(r.src().string());
        } else {
            std::string(how) == "hard link" ? fs::create_hard_link(r.src(), other) : fs::create_symlink(r.src(), other);
            r.job.destination(other.string());
        }
        r.run();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status.text(), "Could not open destination file!");
        EXPECT_EQ(slurp(r.src()), before);
    }
}

TEST(worker, abort_during_a_long_job_interrupts_it) {
    rig r;
    r.job.p.testmode = 1;
    r.job.taps = {{1000, 0.5F, 0, 0.0F}};
    r.job.p.datalen = 1 << 30;  // half a million blocks of 2048 bytes
    r.x.writejob(r.job.bytes());
    r.status = r.x.createstatus(START);
    workerprocess w(VAULTRINE_WORKER_PATH, r.x.dir());
    while ((r.status.flags() & CLOCK) != CLOCK && !w.poll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.status.setbits(ABORT);
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(r.status.text(), "Interrupted");
    // An interrupted job is closed with FIN but is not an error, so ERROR must be clear.
    EXPECT_EQ(r.status.flags() & (ABORT | ERROR | FIN), ABORT | FIN);
    // tail 0: progress = blocks still to read + 1, so this many were written.
    const std::int64_t written = r.status.total() - 1 - r.status.progress();
    // The two bounds prove that the abort landed in the middle of the job. The exact file size
    // then shows that the output ends on a whole block and agrees with the last progress posted.
    EXPECT_GT(written, 0);
    EXPECT_LT(written, r.status.total() - 1);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(r.dst())), 56 + written * 2048);
}

}  // namespace
}  // namespace vaultrine::testing
