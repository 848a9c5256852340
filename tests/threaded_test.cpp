// The threaded driver against the serial one, whole jobs in-process: the
// same destination bytes, postings, status record and end state, for random
// jobs of every layout and both kernels on 1, 2, 3 and this machine's
// threads; injected faults and ABORT mapped onto the serial run they stand
// for.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "control/entry.h"
#include "host/posix_host.h"
#include "kernel/kernel.h"
#include "stream/state.h"
#include "support/inprocess.h"
#include "support/randomjob.h"

namespace vaultrine::testing {
namespace {

std::vector<std::int32_t> threadcounts() {
    const auto hw = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    std::vector<std::int32_t> out{1, 2, 3};
    if (hw > 3) out.push_back(hw);
    return out;
}

// Everything a controller can see of a run, and what it leaves behind.
void expectsame(const inprocess& serial, const inprocess& threaded) {
    EXPECT_EQ(threaded.rc, serial.rc);
    EXPECT_EQ(threaded.host.printed, serial.host.printed);
    EXPECT_EQ(threaded.host.delayed, serial.host.delayed);
    EXPECT_EQ(threaded.host.shared, serial.host.shared) << "status record or text";
    ASSERT_EQ(threaded.posts.size(), serial.posts.size());
    EXPECT_TRUE(threaded.posts == serial.posts) << "the postings differ";
    ASSERT_EQ(threaded.hasdst(), serial.hasdst());
    if (serial.hasdst()) {
        ASSERT_EQ(threaded.dst().size(), serial.dst().size());
        EXPECT_TRUE(threaded.dst() == serial.dst()) << "the destination differs";
    }
    EXPECT_TRUE(threaded.clean()) << "open " << threaded.host.openfiles() << ", blocks "
                                  << threaded.host.liveblocks();
}

// The source bytes a run's readers delivered: read in turn, all they got;
// read by position, in file order up to the first read that came short or
// failed (a gap). Reads past that one are dropped by the driver.
std::size_t delivered(const memhost& h, std::int64_t base) {
    std::size_t inturn = 0;
    std::vector<memhost::readcall> bypos;
    for (const auto& r : h.reads) {
        if (r.name != "src") continue;
        if (r.offset < 0) {
            inturn += static_cast<std::size_t>(r.given);
        } else {
            bypos.push_back(r);
        }
    }
    std::sort(bypos.begin(), bypos.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::int64_t at = base;
    for (const auto& r : bypos) {
        if (r.offset != at) break;
        at += r.given;
        if (r.given < r.asked) break;
    }
    return inturn + static_cast<std::size_t>(at - base);
}

TEST(threaded, whole_jobs_match_the_serial_driver) {
    std::mt19937 rng(20261221);
    const std::vector<kernel::path> paths = kernel::availablepaths();
    const kernel::path best = kernel::currentpath();
    const std::uint64_t before = threadedrecomputed();
    int jobs = 0;
    for (int n = 0; n < 24; ++n) {
        const bool feedback = n % 4 == 3;
        const jobspec j = randomjob(rng, feedback);
        kernel::usepath(n % 6 == 5 ? kernel::path::reference : paths[static_cast<std::size_t>(n) % paths.size()]);
        if (feedback && kernel::currentpath() == kernel::path::reference) kernel::usepath(best);
        SCOPED_TRACE("job " + std::to_string(n) + ": layout " + std::to_string(j.stereoin) + std::to_string(j.stereoout) +
                     std::to_string(j.separate) + ", feedback " + std::to_string(j.feedback) + ", damp " +
                     std::to_string(j.damp) + ", frames " + std::to_string(j.input.size()) + ", path " +
                     kernel::nameof(kernel::currentpath()));
        inprocess serial;
        apply(j, serial);
        serial.run();
        ASSERT_EQ(serial.host.text(), "Finished");
        for (const std::int32_t threads : threadcounts()) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            inprocess threaded;
            apply(j, threaded);
            threaded.host.cores = threads;
            // Every other job's source a pipe, which the readers must take in
            // turn, written by a writer in irregular pieces.
            threaded.host.positioned = n % 2 == 0;
            if (n % 2 != 0) threaded.host.pieceseed = static_cast<std::uint32_t>(n + threads);
            threaded.run();
            expectsame(serial, threaded);
        }
        ++jobs;
    }
    kernel::usepath(best);
    // Damp near 1 and silences must have sent some segments to the fallback.
    const std::uint64_t recomputed = threadedrecomputed() - before;
    std::printf("[ threaded ] %d jobs, %llu segments computed again from the true state\n", jobs,
                static_cast<unsigned long long>(recomputed));
    EXPECT_GT(recomputed, 0U);
}

// A wrong guess is met where the filter cannot have forgotten: silence after
// sound at damp 0.999 keeps the true state apart from the guess's 0.0.
TEST(threaded, a_segment_whose_guess_is_wrong_is_computed_again) {
    for (const int stereo : {0, 1}) {
        jobspec j{};
        j.stereoin = j.stereoout = stereo;
        j.dry = 100;
        j.damp = 0.999F;
        j.taps = {{0, 0.5F, 1, 0.25F}, {300, -0.7F, 200, 0.5F}, {1000, 0.4F, 999, 0.3F}};
        std::mt19937 rng(7);
        j.input = signal(rng, 500000 * static_cast<std::size_t>(stereo + 1), false);
        for (std::size_t i = 120000; i < 300000; ++i) j.input[i] = 0;
        inprocess serial;
        apply(j, serial);
        serial.run();
        const std::uint64_t before = threadedrecomputed();
        inprocess threaded;
        apply(j, threaded);
        threaded.host.cores = 4;
        threaded.run();
        expectsame(serial, threaded);
        EXPECT_GT(threadedrecomputed() - before, 0U);
    }
}

// Two readers, the second one ahead: the read of segment 3 has its data
// before the read of segment 2 fails. Nothing from segment 2 on is
// delivered, and the run ends as the serial run on a source cut there.
TEST(threaded, a_read_ahead_of_a_failed_one_is_not_delivered) {
    const auto make = [](inprocess& r) {
        r.job.p.damp = 0.3F;
        r.job.taps = {{300, 0.5F, 0, 0.0F}, {20000, -0.4F, 0, 0.0F}};
        std::mt19937 rng(9);
        r.source(signal(rng, 5 * 262144 + 1000, false));  // segments of 262144 frames
    };
    const std::int64_t segment = 2 * 262144;
    std::mutex m;
    std::condition_variable cv;
    std::set<std::int64_t> done;
    const auto readsinorder = [&](inprocess& r) {
        done.clear();
        r.host.cores = 4;
        // Segment 2 waits for 3, and 5 (the second reader's next) for 2.
        r.host.beforereadat = [&](std::int64_t offset) {
            std::unique_lock<std::mutex> hold(m);
            const std::int64_t after = offset == 2 * segment ? 3 * segment : offset == 5 * segment ? 2 * segment : -1;
            cv.wait(hold, [&] { return after < 0 || done.count(after) != 0; });
        };
        r.host.afterreadat = [&](std::int64_t offset) {
            const std::lock_guard<std::mutex> hold(m);
            done.insert(offset);
            cv.notify_all();
        };
    };
    // The source's reads, in the order the hooks force: segments 0, 1, 3, then 2.
    inprocess traced;
    make(traced);
    readsinorder(traced);
    traced.host.tracing = true;
    traced.run();
    ASSERT_EQ(traced.host.text(), "Finished");
    const auto& calls = traced.host.trace[static_cast<int>(call::readerror)];
    std::uint64_t k = 0;
    for (std::size_t i = 0, src = 0; i < calls.size() && k == 0; ++i) {
        if (calls[i] == "src" && ++src == 4) k = i + 1;
    }
    ASSERT_NE(k, 0U);

    inprocess threaded;
    make(threaded);
    readsinorder(threaded);
    threaded.host.failat[static_cast<int>(call::readerror)] = k;
    threaded.run();
    ASSERT_EQ(threaded.host.text(), "Read error!");
    bool readahead = false;
    for (const auto& r : threaded.host.reads) readahead |= r.offset == 3 * segment && r.given > 0;
    EXPECT_TRUE(readahead) << "segment 3 was not read before segment 2 failed";
    ASSERT_EQ(delivered(threaded.host, 0), static_cast<std::size_t>(2 * segment));

    inprocess serial;
    make(serial);
    serial.host.files["src"].resize(static_cast<std::size_t>(2 * segment));
    serial.run();
    expectsame(serial, threaded);
}

// A controller that feeds a stream two blocks ahead of the worker and gives
// it each next block only once the CLOCK of the one before is posted, as one
// in step with its own input would: the job goes on block by block on every
// thread count, plain and feedback, and ends as the serial run.
TEST(threaded, a_stream_fed_in_step_with_the_clocks_goes_on_block_by_block) {
    const struct {
        const char* name;
        std::function<void(inprocess&)> make;
    } rows[] = {
        {"plain mono",
         [](inprocess& r) {
             r.job.taps = {{300, 0.5F, 0, 0.0F}, {1000, -0.3F, 0, 0.0F}};
             std::mt19937 rng(11);
             r.source(signal(rng, 150000, true), 4);
         }},
        {"plain cross-mixed stereo, damp 0.999, ring-out",
         [](inprocess& r) {
             r.job.p.stereoin = r.job.p.stereoout = 1;
             r.job.p.cross = 40;
             r.job.p.damp = 0.999F;
             r.job.p.tail = 1;
             r.job.taps = {{0, 0.5F, 1, 0.25F}, {1000, 0.4F, 999, -0.3F}};
             std::mt19937 rng(12);
             r.source(signal(rng, 2 * 140001, true));
         }},
        {"feedback stereo",
         [](inprocess& r) {
             r.job.p.stereoin = r.job.p.stereoout = 1;
             r.job.p.feedback = 50;
             r.job.p.dcdiv = 4410.0F;
             r.job.p.damp = 0.3F;
             r.job.taps = {{300, 0.4F, 500, 0.3F}, {1000, 0.3F, 1001, 0.3F}};
             std::mt19937 rng(13);
             r.source(signal(rng, 2 * 100000, false));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        inprocess serial;
        row.make(serial);
        serial.run();
        ASSERT_EQ(serial.host.text(), "Finished");
        const std::size_t block = static_cast<std::size_t>(2048) << serial.job.p.stereoin;  // bl 1024
        for (const std::int32_t threads : threadcounts()) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            inprocess threaded;
            row.make(threaded);
            threaded.host.cores = threads;
            threaded.host.positioned = false;
            threaded.host.streamed = static_cast<std::size_t>(threaded.job.p.dataoffset) + 2 * block;
            threaded.onpost = [block](inprocess& r, const posting& p) {
                if (p.flag == CLOCK) r.host.release(block);
            };
            threaded.run();
            EXPECT_FALSE(threaded.host.stalled) << "the worker waited for a block the controller holds back";
            expectsame(serial, threaded);
        }
    }
}

// The POSIX host, but for the number of processors, which picks the driver.
class posixdriver final : public host::services {
public:
    explicit posixdriver(std::int32_t cores) : cores_(cores) {}
    host::handle Open(const char* name, std::int32_t mode) override { return os_.Open(name, mode); }
    host::handle Openprivate(const char* name) override { return os_.Openprivate(name); }
    std::int32_t Read(host::handle fh, void* b, std::int32_t n) override { return os_.Read(fh, b, n); }
    std::int32_t Readat(host::handle fh, void* b, std::int32_t n, std::int64_t at) override {
        return os_.Readat(fh, b, n, at);
    }
    std::int32_t Readsome(host::handle fh, void* b, std::int32_t n, bool wait) override {
        return os_.Readsome(fh, b, n, wait);
    }
    void Stopreads(host::handle fh) override { os_.Stopreads(fh); }
    std::int32_t Write(host::handle fh, const void* b, std::int32_t n) override { return os_.Write(fh, b, n); }
    std::int32_t Seek(host::handle fh, std::int32_t at, std::int32_t mode) override { return os_.Seek(fh, at, mode); }
    void Close(host::handle fh) override { os_.Close(fh); }
    void* allocvec(std::size_t size, std::uint32_t flags) override { return os_.allocvec(size, flags); }
    void freevec(void* block) override { os_.freevec(block); }
    void Delay(std::int32_t ticks) override { os_.Delay(ticks); }
    void print(const char* text) override { os_.print(text); }
    host::sharedregion Mapprivate(const char* name) override { return os_.Mapprivate(name); }
    void Unmap(host::sharedregion region) override { os_.Unmap(region); }
    std::int32_t processors() override { return cores_; }

private:
    host::posixhost os_;
    std::int32_t cores_;
};

// A source that gives data and then fails: memory read through
// /proc/self/mem up to a page that is not mapped (EIO), by position and in
// turn. Every driver writes the blocks before the one that fails, as the
// serial driver does: the data before the error is not dropped with it.
TEST(threaded, a_source_failing_part_way_keeps_the_blocks_before_the_failing_one) {
    const auto base = reinterpret_cast<void*>(std::uintptr_t{0x30000000});
    const std::size_t mapped = 4 << 20;
    const std::size_t readable = 2600000 / 4096 * 4096;
    void* at = ::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != base) GTEST_SKIP() << "no memory at a fixed low address";
    std::mt19937 rng(21);
    const std::vector<std::int16_t> music = signal(rng, mapped / 2, false);
    std::memcpy(at, music.data(), mapped);
    ASSERT_EQ(::munmap(static_cast<std::uint8_t*>(at) + readable, mapped - readable), 0);

    controller::exchange x;
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir == nullptr ? "" : tmpdir;
    ::setenv("TMPDIR", x.dir().c_str(), 1);
    const std::int32_t offset = 0x30000000 + 1000;  // the failing page inside a block
    for (const int stereo : {0, 1}) {
        SCOPED_TRACE(stereo != 0 ? "stereo" : "mono");
        controller::job job;
        job.p.stereoin = job.p.stereoout = stereo;
        job.p.damp = 0.3F;
        job.taps = {{300, 0.5F, 200, 0.4F}, {1000, -0.3F, 999, 0.3F}};  // bl 1024
        job.source("/proc/self/mem", offset, 3 << 20);
        const auto run = [&](std::int32_t cores) {
            job.destination((x.dir() / ("dst" + std::to_string(cores))).string());
            x.writejob(job.bytes());
            const controller::statusfile status = x.createstatus(START);
            posixdriver os(cores);
            EXPECT_EQ(runworker(os), 0);
            EXPECT_EQ(status.text(), "Read error!");
            std::ifstream in(x.dir() / ("dst" + std::to_string(cores)), std::ios::binary);
            return std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        };
        const std::vector<char> serial = run(0);
        const std::size_t block = std::size_t{2048} << stereo;
        const std::size_t failing = (readable - 1000) / block;  // from 0: the pending block before it is lost too
        EXPECT_EQ(serial.size(), 56 + (failing - 1) * block);
        for (const std::int32_t cores : threadcounts()) {
            SCOPED_TRACE(std::to_string(cores) + " threads");
            EXPECT_TRUE(run(cores) == serial) << "the threaded driver wrote other blocks";
        }
    }
    if (tmpdir == nullptr) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", saved.c_str(), 1);
    }
    ::munmap(at, readable);
}

// A job whose destination spans several pieces, plain and feedback.
const std::function<void(inprocess&)> longjobs[] = {
    [](inprocess& r) {
        r.job.p.tail = 1;
        r.job.p.damp = 0.3F;
        r.job.taps = {{7, -0.3F, 0, 0.0F}, {20000, 0.5F, 0, 0.0F}};  // bl 32768: four blocks a segment
        std::mt19937 rng(3);
        r.source(signal(rng, 4 * 131072 + 40000, true), 4);
    },
    [](inprocess& r) {
        r.job.p.stereoin = r.job.p.stereoout = 1;
        r.job.p.feedback = 50;
        r.job.p.cross = 30;
        r.job.p.dcdiv = 4410.0F;
        r.job.p.damp = 0.3F;
        r.job.taps = {{3000, 0.4F, 5000, 0.3F}, {16000, 0.3F, 15000, 0.3F}};  // bl 16384: four blocks a segment
        std::mt19937 rng(4);
        r.source(signal(rng, 2 * (3 * 65536 + 1000), true));
    },
};

// ABORT set at each CLOCK in turn: the threaded run stops at the first
// piece end from there on, exactly as the serial run with ABORT set there.
TEST(threaded, abort_stops_where_a_piece_ends_with_what_the_serial_driver_wrote) {
    for (const auto& make : longjobs) {
        inprocess whole;
        make(whole);
        whole.run();
        ASSERT_EQ(whole.host.text(), "Finished");
        const int clocks = whole.count("Reading", CLOCK);
        ASSERT_GT(clocks, 8);
        int interrupted = 0;
        for (int c = 1; c <= clocks; ++c) {
            SCOPED_TRACE("ABORT at CLOCK " + std::to_string(c));
            inprocess threaded;
            make(threaded);
            threaded.host.cores = 3;
            int seen = 0;
            threaded.onpost = [c, &seen](inprocess& r, const posting& p) {
                if (p.flag == CLOCK && ++seen == c) r.host.shared[0] |= ABORT;
            };
            threaded.run();
            const int stopped = threaded.count("Reading", CLOCK);
            EXPECT_GE(stopped, c);
            inprocess serial;
            make(serial);
            serial.onpost = [stopped, &seen](inprocess& r, const posting& p) {
                if (p.flag == CLOCK && ++seen == stopped) r.host.shared[0] |= ABORT;
            };
            seen = 0;
            serial.run();
            EXPECT_EQ(threaded.host.text(), serial.host.text());
            expectsame(serial, threaded);
            interrupted += threaded.host.text() == "Interrupted" ? 1 : 0;
        }
        EXPECT_GT(interrupted, clocks / 2);
    }
}

// Every host call the threaded run makes fails in turn; the run must end
// exactly as the serial run with the fault it stands for: the same call for
// opening, creating, mapping, seeking and the job file; none for a buffer
// (the serial driver then runs the job); a source cut where the reader's
// data ended; the write of the failed piece's first block.
TEST(threaded, injected_faults_end_as_the_serial_run_they_stand_for) {
    const std::function<void(inprocess&)> small[] = {
        [](inprocess& r) {
            r.job.taps = {{2, 0.5F, 0, 0.0F}, {5, -0.3F, 0, 0.0F}};
            std::mt19937 rng(1);
            r.source(signal(rng, 3 * 8 + 5, false), 6);
        },
        [](inprocess& r) {
            r.job.p.testmode = 1;
            r.job.p.tail = 1;
            r.job.p.feedback = 25;
            r.job.p.dcdiv = 100.0F;
            r.job.taps = {{4, 0.5F, 0, 0.0F}, {9, 0.5F, 0, 0.0F}};
            r.job.p.datalen = 2 * (3 * 16 + 7);
            r.host.files.erase("src");
        },
    };
    std::vector<std::function<void(inprocess&)>> shapes(std::begin(small), std::end(small));
    shapes.insert(shapes.end(), std::begin(longjobs), std::end(longjobs));
    std::uint64_t injected = 0;
    for (std::size_t si = 0; si < shapes.size(); ++si) {
        const auto& make = shapes[si];
        SCOPED_TRACE("shape " + std::to_string(si));
        inprocess serialref;
        make(serialref);
        serialref.host.tracing = true;
        serialref.run();
        ASSERT_EQ(serialref.host.text(), "Finished");
        // Read by position (two readers on three threads), and as a stream
        // in irregular pieces, in turn.
        for (const auto& [threads, streamed] : {std::pair{2, false}, std::pair{3, false}, std::pair{3, true}}) {
            const auto feed = [streamed = streamed](inprocess& r) {
                r.host.positioned = !streamed;
                r.host.pieceseed = streamed ? 7 : 0;
            };
            inprocess ref;
            make(ref);
            feed(ref);
            ref.host.cores = threads;
            ref.host.tracing = true;
            ref.run();
            ASSERT_EQ(ref.host.text(), "Finished");
            for (int c = 0; c < callkinds; ++c) {
                const auto kind = static_cast<call>(c);
                const auto& calls = ref.host.trace[c];
                for (std::size_t k = 1; k <= calls.size(); ++k) {
                    const std::string& on = calls[k - 1];
                    SCOPED_TRACE(std::to_string(threads) + " threads" + (streamed ? ", streamed, " : ", ") +
                                 nameof(kind) + " " + std::to_string(k) +
                                 " (" + on + ")");
                    inprocess run;
                    make(run);
                    feed(run);
                    run.host.cores = threads;
                    run.host.failat[c] = k;
                    run.run();
                    ++injected;

                    inprocess serial;
                    make(serial);
                    if (run.host.reached[c] < k) {
                        // A stream's pieces end where it has nothing yet, so its
                        // run may make fewer writes than the one traced: no fault.
                        ASSERT_TRUE(streamed && kind == call::writeerror) << "the fault was never reached";
                    } else if (on == "src" && (kind == call::readshort || kind == call::readerror)) {
                        // The source as far as the readers delivered it.
                        auto& bytes = serial.host.files["src"];
                        bytes.resize(static_cast<std::size_t>(serial.job.p.dataoffset) +
                                     delivered(run.host, serial.job.p.dataoffset));
                    } else if (on == "dst" && kind == call::writeerror) {
                        // The serial write that begins where the failed piece did.
                        std::size_t at = 0;
                        for (const auto& [name, bytes] : run.host.writes) at += name == "dst" ? static_cast<std::size_t>(bytes) : 0;
                        std::size_t sum = 0;
                        std::uint64_t index = 0;
                        for (const auto& [name, bytes] : serialref.host.writes) {
                            if (name != "dst") continue;
                            ++index;
                            if (sum == at && bytes > 0) break;
                            sum += static_cast<std::size_t>(bytes);
                        }
                        serial.host.failat[c] = index;
                    } else if (kind == call::alloc) {
                        // The echo list's is the intake's; a buffer that cannot be
                        // had sends the job to the serial driver, which gets its own.
                        const auto& s = serialref.host.trace[c];
                        if (on == "uncleared") {
                            serial.host.failat[c] =
                                static_cast<std::uint64_t>(std::find(s.begin(), s.end(), on) - s.begin()) + 1;
                        }
                    } else {
                        serial.host.failat[c] = k;
                    }
                    serial.run();
                    expectsame(serial, run);
                }
            }
        }
    }
    std::printf("[ threaded ] %llu faults injected\n", static_cast<unsigned long long>(injected));
}

}  // namespace
}  // namespace vaultrine::testing
