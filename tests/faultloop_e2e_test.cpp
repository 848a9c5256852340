// A randomized loop of faults against the real command: killed, stopped and
// continued, interrupted, a full disk, its directories removed under it, at
// random moments, into every kind of output. After each run OUTPUT is the old
// file or a complete new one, nothing is left beside it or in $TMPDIR, and
// no process is left. VAULTRINE_LONG_RUNS=N makes N runs (the suite makes a
// few dozen); the figures are printed at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <map>
#include <random>
#include <thread>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

using namespace std::chrono_literals;

// FAULTS is the count, not a fault: the loop draws with rng() % FAULTS. The names below are
// indexed by these values, so both lists must keep the same order and length.
enum fault { NONE, KILL, STOPCONT, INTERRUPT, TERMINATE, FULLDISK, RMOUTDIR, RMPRIVATE, FAULTS };
const char* const FAULTNAMES[] = {"none", "SIGKILL", "SIGSTOP+SIGCONT", "SIGINT", "SIGTERM", "full disk",
                                  "OUTPUT's directory removed", "private directory removed"};

struct format {
    const char* ext;
    bool exact;  // lossless: the same samples every run (lossy encoders vary)
    std::vector<std::int16_t> samples;  // of a clean run
};

TEST(faultloop, every_run_leaves_the_old_output_or_a_complete_new_one_and_nothing_else) {
    reaper r;
    workdir w("vaultrine-loop");
    workdir tmp("vaultrine-tmp");
    {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-3000, 3000);
        auto s = testsignal(48000 * 3, 2);
        std::vector<int> in(s.size());
        // Halving makes room for the noise before the sample moves to the top 16 bits: 16000 / 2 +
        // 3000 = 11000, and 11000 * 65536 still fits an int. The 0x4400 gives every sample a part
        // below 16 bits.
        for (std::size_t i = 0; i < s.size(); ++i) in[i] = (s[i] / 2 + noise(rng)) * 65536 + 0x4400;
        writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, in);
    }
    const fs::path outdir = w / "out";
    fs::create_directory(outdir);
    const std::vector<std::string> network = {"-q", "--tap", "40ms:0.5", "--tap", "90ms:0.3:x", "--feedback", "30"};
    const auto argsfor = [&](const fs::path& out) {
        std::vector<std::string> a = network;
        a.push_back((w / "in.wav").string());
        a.push_back(out.string());
        return a;
    };
    std::vector<format> formats = {{"wav", true, {}},  {"aiff", true, {}}, {"flac", true, {}},
                                   {"ogg", false, {}}, {"opus", false, {}}, {"mp3", false, {}}};
    // Reference pass: one undisturbed run per format, whose samples the loop compares new outputs
    // with. A failure here ends the test, since nothing could be judged without them.
    for (format& f : formats) {
        const fs::path out = w / (std::string("ref.") + f.ext);
        launch l;
        l.args = argsfor(out);
        l.env = {"TMPDIR=" + tmp.dir.string()};
        const outcome o = runcli(l);
        ASSERT_EQ(o.rc, 0) << f.ext << ": " << o.err;
        f.samples = readaudio(out).samples;
        fs::remove(out);
    }
    const std::string old = "the old output, kept";

    // With a fixed seed the formats, faults and delays come in the same sequence each time, and a
    // longer loop begins with the runs of a shorter one. Where a fault lands in the command's work
    // still varies with timing.
    std::mt19937 rng(2026);
    const int runs = longruns(30);
    std::map<std::string, std::map<int, int>> outcomes;
    std::map<std::string, int> ends;
    for (int run = 0; run < runs; ++run) {
        format& f = formats[rng() % formats.size()];
        auto what = static_cast<fault>(rng() % FAULTS);
        // Changed before the trace and the tables use it, so they name the fault that really took
        // place.
        if (what == FULLDISK && !isroot()) what = NONE;
        const auto delay = std::chrono::microseconds(rng() % 80000);
        SCOPED_TRACE("run " + std::to_string(run) + ": " + f.ext + ", " + FAULTNAMES[what] + " after " +
                     std::to_string(delay.count()) + " us");
        std::optional<smalldisk> disk;
        fs::path dir = outdir;
        if (what == FULLDISK) {
            disk.emplace("4m");
            if (disk->mounted) {
                dir = disk->dir;
            } else {
                disk.reset();  // no tmpfs here: a run without a fault
                what = NONE;
            }
        }
        const fs::path out = dir / (std::string("out.") + f.ext);
        // The old output is written before the filler, while the disk still has room for it.
        writefile(out, old, fs::perms(0644));
        if (disk) disk->fill("filler", 32 * 1024);
        // The names allowed in the directory afterwards; anything more, such as a leftover partial
        // file, fails the comparison below.
        std::set<std::string> beside = {out.filename().string()};
        if (disk) beside.insert("filler");

        launch l;
        l.args = argsfor(out);
        l.env = {"TMPDIR=" + tmp.dir.string()};
        // A group of its own lets kill(-pid) stop and continue the command with its children
        // without stopping this test.
        l.owngroup = true;
        l.out = w / "stdout";
        l.err = w / "stderr";
        const pid_t pid = spawn(l);
        // The full disk is in place before the start, so it needs no delay.
        if (what != NONE && what != FULLDISK) std::this_thread::sleep_for(delay);
        switch (what) {
            // Only the command itself is killed, not its group: any children have to end by
            // themselves, which the check for strays below tests.
            case KILL: ::kill(pid, SIGKILL); break;
            case STOPCONT:
                ::kill(-pid, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 90));
                ::kill(-pid, SIGCONT);
                break;
            case INTERRUPT: ::kill(pid, SIGINT); break;
            case TERMINATE: ::kill(pid, SIGTERM); break;
            case RMOUTDIR: {
                // The command may be creating or removing files here at the same moment, so an
                // error is taken as a code and not thrown.
                std::error_code ec;
                fs::remove_all(dir, ec);
                break;
            }
            case RMPRIVATE:
                for (const std::string& d : namesin(tmp.dir)) {
                    std::error_code ec;
                    fs::remove_all(tmp.dir / d, ec);
                }
                break;
            default: break;
        }
        int rc = waitexitfor(pid, 60s, true);
        const std::string err = consoletext(w / "stderr");
        outcomes[FAULTNAMES[what]][rc]++;
        // Checked before the files are looked at, because a surviving process could still change
        // them.
        EXPECT_TRUE(reaper::strays(5s).empty()) << "a process outlived the command";

        // Exit 0 is accepted for faults that strike at a random moment, as the command may already
        // have finished. The full disk is there from the start, so it must give 3.
        switch (what) {
            case NONE:
            case STOPCONT: EXPECT_EQ(rc, 0) << err; break;
            case KILL: EXPECT_TRUE(rc == 128 + SIGKILL || rc == 0) << rc << " " << err; break;
            // Before main has run there is no handler, and nothing made yet:
            // the signal's own death is the shell's 130 (143 for SIGTERM).
            case INTERRUPT: EXPECT_TRUE(rc == 130 || rc == 0) << rc << " " << err; break;
            case TERMINATE: EXPECT_TRUE(rc == 130 || rc == 0 || rc == 128 + SIGTERM) << rc << " " << err; break;
            case FULLDISK: EXPECT_EQ(rc, 3) << err; break;
            case RMOUTDIR: EXPECT_TRUE(rc == 0 || rc == 3) << rc << " " << err; break;
            case RMPRIVATE: EXPECT_TRUE(rc == 0 || (rc >= 2 && rc <= 4)) << rc << " " << err; break;
            default: break;
        }
        // Codes from 1 to 127 are the command's own failures and must be explained in one line;
        // from 128 up a signal ended the run.
        if (rc != 0 && rc < 128 && rc != -1) {
            EXPECT_TRUE(onefailureline(err));
        }
        if (what == KILL && rc != 0) {
            // What a killed run could not remove, the next one does.
            launch again = l;
            // This rerun writes the same OUTPUT, so the checks below then see its result and a
            // directory it has tidied.
            again.owngroup = false;
            const outcome o = runcli(again);
            EXPECT_EQ(o.rc, 0) << o.err;
        }

        if (fs::exists(dir)) {
            const std::string now = slurptext(out);
            if (now == old) {
                ends["old"]++;
            } else {
                const audio a = readaudio(out);
                // Lossless formats must match sample for sample; for the others only the count can
                // be compared.
                EXPECT_TRUE(f.exact ? a.samples == f.samples : a.samples.size() == f.samples.size())
                    << "OUTPUT is neither the old file nor a complete new one (" << a.samples.size() << " samples, not "
                    << f.samples.size() << ")";
                ends["new"]++;
            }
            EXPECT_EQ(namesin(dir), beside);
        } else {
            ends["directory gone"]++;
        }
        // The message is evaluated only on failure, when there is a first name to dereference.
        EXPECT_TRUE(fs::is_empty(tmp.dir)) << *namesin(tmp.dir).begin();
        disk.reset();
        // Brings the directory back after a run that removed it; otherwise this does nothing.
        fs::create_directories(outdir);
        std::error_code ec;
        fs::remove(out, ec);
        // Stops at the first failing run, so its trace is not buried under later ones.
        if (HasFailure()) break;
    }
    std::printf("fault loop: %d runs\n", runs);
    for (const auto& [name, codes] : outcomes) {
        std::printf("  %-28s", name.c_str());
        for (const auto& [rc, n] : codes) std::printf("  exit %d: %d", rc, n);
        std::printf("\n");
    }
    std::printf("  OUTPUT after the run:");
    for (const auto& [end, n] : ends) std::printf("  %s: %d", end.c_str(), n);
    std::printf("\n");
}

}  // namespace
}  // namespace vaultrine::testing
