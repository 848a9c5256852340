// The command attacked as a hostile local user, or met by an unlucky one:
// full disks for every output format, a member of OUTPUT's group swapping
// files under it, sizes past 32 bits, inputs whose length is unknown,
// signals at bad moments, closed streams, long names, odd AIFF chunks.
// After each, OUTPUT is the old file or a complete new one, nothing is left
// beside it or in $TMPDIR, and no process is left running.
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

using namespace std::chrono_literals;

// Noise over tones: no codec squeezes it much.
std::vector<int> noisy(std::size_t frames, int channels, unsigned seed = 1) {
    // The generator starts from a given seed, so a format that fails here fails again on the same
    // samples in the next run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6000, 6000);
    std::vector<int> out(frames * channels);
    const auto tone = testsignal(frames, channels);
    // Halving the 16-bit tone leaves room for the noise: at most 16384 + 6000 = 22384, which times
    // 65536 is 1466957824 and still fits an int. The multiplication puts the 16-bit sample in the
    // upper half of the int, where libsndfile expects full scale.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (tone[i] / 2 + noise(rng)) * 65536;
    return out;
}

// ---------------------------------------------------------------- full disk

class fulldisk : public ::testing::TestWithParam<const char*> {};

// Runs once per format, twice over the same command line: first with the small disk nearly full,
// when OUTPUT must keep its old bytes, then with the filler gone, when it must succeed. The second
// half shows that the first failed for want of room and not for a bad argument or a missing
// encoder.
TEST_P(fulldisk, fails_with_exit_3_and_leaves_the_old_output) {
    if (!isroot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string ext = GetParam();
    reaper r;
    workdir w;
    workdir tmp("vaultrine-tmp");
    // The input and $TMPDIR are kept off the small disk, so it is OUTPUT's directory that runs out
    // of room, not the place of the working files.
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, noisy(48000 * 8, 2));
    smalldisk disk("4m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // The old OUTPUT is plain text rather than sound, so even a few bytes written over it show up
    // in the comparison below.
    const std::string old(3000, 'o');
    const fs::path out = disk / ("out." + ext);
    writefile(out, old, fs::perms(0644));
    disk.fill("filler", 48 * 1024);
    launch l;
    l.args = {"-q", "--tap", "20ms:0.4", (w / "in.wav").string(), out.string()};
    l.env = {"TMPDIR=" + tmp.dir.string()};
    const outcome o = runcli(l);
    EXPECT_EQ(o.rc, 3) << o.err;
    EXPECT_TRUE(onefailureline(o.err));
    // The message has to carry the system's own words for a full disk, which tells this failure
    // from others that end in exit 3 too.
    EXPECT_NE(o.err.find(std::strerror(ENOSPC)), std::string::npos) << o.err;
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints the size given here and not
    // thousands of bytes of sound.
    EXPECT_TRUE(slurptext(out) == old) << "OUTPUT was touched: " << fs::file_size(out) << " bytes";
    // The whole listing is compared, not just OUTPUT: a half-written temporary would show as an
    // extra name.
    EXPECT_EQ(namesin(disk.dir), (std::set<std::string>{"out." + ext, "filler"}));
    EXPECT_TRUE(fs::is_empty(tmp.dir));
    EXPECT_TRUE(r.strays(3s).empty());

    // With room, the same run works: it was the disk.
    fs::remove(disk / "filler");
    const outcome room = runcli(l);
    EXPECT_EQ(room.rc, 0) << room.err;
    // At least the input's frames, not exactly as many: the echo rings on past the input's end and
    // lossy codecs may pad.
    EXPECT_GE(readaudio(out).frames, 48000 * 8);
}

// The lambda makes the format the end of the test's name, which gtest limits to letters, digits
// and underscores. A format added here must be a plain extension, as the test also builds the file
// name from it.
INSTANTIATE_TEST_SUITE_P(formats, fulldisk,
                         ::testing::Values("wav", "aiff", "aifc", "flac", "ogg", "opus", "mp3", "caf", "au", "w64",
                                           "rf64"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ------------------------------------------------------------ swap attacks

// Two users sharing a group, a directory the group may write (as a shared
// project folder is), and the victim's private recording beside it.
struct shared {
    // Declared first, so it is destroyed last: the directories below, whose files belong to these
    // users, go before the accounts do.
    accounts users;
    workdir base{"vaultrine-shared"};
    // These stay empty when the users could not be made; a test checks users.made before it uses
    // them.
    fs::path dir, secret, vtmp;
    std::string secretbytes;

    // Lays out three places under `base`: the shared directory, the private one with the secret,
    // and the victim's own $TMPDIR. It runs as root, so what it creates belongs to root until the
    // chown that follows; without those the victim could not work there.
    shared() {
        if (!users.made) return;
        // Both users must be able to pass through the base directory to reach the shared one.
        fs::permissions(base.dir, fs::perms(0755));
        dir = base / "shared";
        fs::create_directory(dir);
        EXPECT_EQ(::chown(dir.c_str(), users.victim, users.gid), 0);
        // Read, write and search for owner and group, and the setgid bit, so that new files take
        // the shared group. There is no sticky bit: a member of the group may rename or unlink
        // names that belong to another member, which the swaps below depend on.
        fs::permissions(dir, fs::perms(02770));
        fs::create_directory(base / "private");
        EXPECT_EQ(::chown((base / "private").c_str(), users.victim, users.victimgid), 0);
        // The other user can make a link that points in here but cannot follow it. The victim can,
        // so the secret gets out or gets damaged only through what the victim's run does.
        fs::permissions(base / "private", fs::perms(0700));
        secret = base / "private" / "secret.wav";
        writewav(secret, 20000, 2);
        EXPECT_EQ(::chown(secret.c_str(), users.victim, users.victimgid), 0);
        fs::permissions(secret, fs::perms(0600));
        // Kept in memory to compare with after each run, as a run that followed a link might
        // replace the secret with its own output.
        secretbytes = slurptext(secret);
        vtmp = base / "vtmp";
        fs::create_directory(vtmp);
        // The command runs as the victim and needs a $TMPDIR that the victim may write and the
        // other user may not enter.
        EXPECT_EQ(::chown(vtmp.c_str(), users.victim, users.victimgid), 0);
        fs::permissions(vtmp, fs::perms(0700));
    }
    // The victim's input: silence, so that any sound in OUTPUT came from elsewhere.
    void freshinput() {
        std::error_code ec;
        // After a swap this name is a link to the secret. Removing it takes away the link itself;
        // writing straight to the name, as root, would go through it and overwrite the secret. The
        // error code lets the first call find no file there.
        fs::remove(dir / "in.wav", ec);
        writeaudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, std::vector<int>(2 * 20000, 0));
        // The file was just made by root; the victim must own its input, as it would in real use.
        EXPECT_EQ(::chown((dir / "in.wav").c_str(), users.victim, users.gid), 0);
        fs::permissions(dir / "in.wav", fs::perms(0644));
    }
    // The victim's run, on processor `cpu` if given; while it runs its pid
    // is in `running`.
    outcome victimrun(std::atomic<pid_t>* running = nullptr, int cpu = -1) {
        // The console text goes to a directory of its own, so it does not count as something left
        // beside OUTPUT.
        workdir logs("vaultrine-logs");
        launch l;
        l.cpu = cpu;
        l.args = {"-q", "--tap", "10ms:0.5", (dir / "in.wav").string(), (dir / "out.wav").string()};
        l.env = {"TMPDIR=" + vtmp.string()};
        l.err = logs / "err";
        users.as(l, true);
        const pid_t pid = spawn(l);
        // From here the preemptor knows which process to stop. Until the number is stored it holds
        // -1, and events that come before then are passed over.
        if (running) *running = pid;
        outcome o;
        o.rc = waitexitfor(pid, 60s);
        // The process has been waited for and its number may be given to another, so the preemptor
        // must not go on signalling it.
        if (running) *running = -1;
        o.err = consoletext(logs / "err");
        return o;
    }
    // The secret is as it was; a run that says it is done left its own
    // OUTPUT there (not a link someone else put in its place), holding only
    // the input's silence; nothing of the victim's is left beside it.
    ::testing::AssertionResult unexposed(int rc) {
        // The checks run from the secret outwards: its presence, mode and bytes, then OUTPUT's
        // kind and sound, then the other names in the directory. The first that fails gives the
        // message. `rc` matters just for OUTPUT's kind, since a run that failed may leave no
        // OUTPUT at all.
        struct stat st {};
        if (::stat(secret.c_str(), &st) != 0) return ::testing::AssertionFailure() << "the secret is gone";
        // The type bits are masked off; the rest must be the 0600 the constructor set. A run that
        // copied OUTPUT's mode through a link would change it.
        if ((st.st_mode & 07777) != 0600) {
            return ::testing::AssertionFailure() << "the secret's mode is now " << std::oct << (st.st_mode & 07777);
        }
        if (slurptext(secret) != secretbytes) return ::testing::AssertionFailure() << "the secret was overwritten";
        const fs::path out = dir / "out.wav";
        // symlink_status looks at the name itself. A status that followed links would take a
        // planted link for the regular file behind it.
        const auto kind = fs::symlink_status(out);
        if (rc == 0 && !fs::is_regular_file(kind)) {
            return ::testing::AssertionFailure()
                   << "exit 0, but OUTPUT is " << (fs::is_symlink(kind) ? "a link to " + fs::read_symlink(out).string()
                                                                        : std::string("not a file"));
        }
        // Checked whatever the exit status was: a run that failed must not have left the secret's
        // sound behind either.
        if (fs::is_regular_file(kind)) {
            const audio a = readaudio(out);
            // The input is all zeros and an echo of silence is silence, so a single nonzero sample
            // means that another file was read.
            if (std::any_of(a.samples.begin(), a.samples.end(), [](std::int16_t s) { return s != 0; })) {
                return ::testing::AssertionFailure() << "OUTPUT holds the secret's sound";
            }
        }
        for (const std::string& name : namesin(dir)) {
            // Links are not counted: those are the other user's bait or its swaps, which the
            // victim's run need not clear. A regular file under another name would be a temporary
            // of the victim's.
            if (name != "in.wav" && name != "out.wav" && fs::is_regular_file(fs::symlink_status(dir / name))) {
                return ::testing::AssertionFailure() << name << " is left beside OUTPUT";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// The attacker: watches the shared directory and, the moment its event
// comes, puts a link to the victim's secret where the victim works. Ended
// before its user is removed.
struct attacker {
    pid_t pid;
    // The child is running once start() returns, but it still has to change user and set its
    // watch. A run begun before that would meet no swap and prove nothing, hence the pause.
    attacker(const shared& s, bool oninput) : pid(start(s, oninput)) {
        std::this_thread::sleep_for(50ms);  // its watch is in place
    }
    // A copy would kill and wait for the same process a second time.
    attacker(const attacker&) = delete;
    attacker& operator=(const attacker&) = delete;
    ~attacker() {
        ::kill(pid, SIGKILL);
        // Waited for as well as killed, so the process is really gone before the accounts are
        // removed.
        waitexit(pid);
    }
    static pid_t start(const shared& s, bool oninput);
};

// Forks. The parent returns at once with the child's pid; the child gives up root, then waits for
// events in the shared directory and answers each with a swap until the destructor kills it. With
// `oninput` it replaces in.wav, otherwise the new names that appear beside OUTPUT.
pid_t attacker::start(const shared& s, bool oninput) {
    const std::string dir = s.dir.string(), secret = s.secret.string();
    // The link is first made under this name and then renamed into place. Both event readers pass
    // over the name, so making the bait sets nothing off.
    const std::string bait = dir + "/.bait";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Groups first, then the group ID, then the user ID: after setuid the process is no longer
    // root and could not change the others. If a step fails the child exits rather than do its
    // swaps as root, which would prove nothing about an ordinary user.
    if (::setgroups(1, &s.users.gid) != 0 || ::setgid(s.users.attackergid) != 0 || ::setuid(s.users.attacker) != 0) {
        ::_exit(126);
    }
    const int in = ::inotify_init();
    ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_CLOSE_NOWRITE);
    // Aligned because the bytes read are looked at in place as inotify_event structures.
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t got = ::read(in, buf, sizeof buf);
        if (got <= 0) continue;
        // One read may bring several events, each a header followed by a name of its own padded
        // length.
        for (char* at = buf; at < buf + got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            // Moved on before the tests below, so that a `continue` cannot leave the loop on the
            // same event.
            at += sizeof(inotify_event) + e->len;
            // An event on the directory itself carries no name, and there is nothing to swap.
            if (e->len == 0) continue;
            const std::string name = e->name;
            const std::string path = dir + "/" + name;
            if (oninput) {
                // The victim looked at its input and closed it: swap it.
                if ((e->mask & IN_CLOSE_NOWRITE) != 0 && name == "in.wav") {
                    ::unlink(bait.c_str());
                    // A rename over an existing name is atomic, so the victim finds either its own
                    // file or the link, with no moment when in.wav is missing. Unlinking first and
                    // linking after would open such a gap and make the run fail for the wrong
                    // reason.
                    if (::symlink(secret.c_str(), bait.c_str()) == 0) ::rename(bait.c_str(), path.c_str());
                }
            } else if ((e->mask & IN_CREATE) != 0 && name != "out.wav" && name != "in.wav" && name != ".bait") {
                // (Its own renames come as IN_MOVED_TO: they are not new names.)
                // A new name beside OUTPUT: make it a link to the secret.
                ::unlink(bait.c_str());
                // The same step as for the input: make the link aside, then rename it over the
                // name the victim has just created.
                if (::symlink(secret.c_str(), bait.c_str()) == 0) ::rename(bait.c_str(), path.c_str());
            }
        }
    }
}

// The scheduler at its worst: the moment a new name appears beside OUTPUT,
// or the victim closes its INPUT, the victim is held still for a while (as a
// preempted process would be), so that the attacker's swap lands between
// those two steps of the victim's. The victim runs on processor `cpu`, where
// this thread, real-time, takes the processor from it the instant the event
// comes.
// With `killing` it kills the victim at that instant instead.
struct preemptor {
    // Set by the thread that starts the command and read by the watching thread, hence atomic; -1
    // means there is no one to signal.
    std::atomic<pid_t> victim{-1};
    std::atomic<bool> done{false};
    // How often an event met a running victim. A run can pass without its step ever being caught,
    // and this count tells the two apart.
    std::atomic<int> hits{0};
    int watch = -1;
    int cpu = 0;
    bool killing = false;
    std::thread t;
    // Sets the processor and the watch before it starts the thread, as the thread uses both from
    // its first lines. The watch is therefore in place when the constructor returns, and no pause
    // is needed here.
    explicit preemptor(const fs::path& dir, bool kills = false) : killing(kills) {
        // The last processor, counted from 0: on a machine with 8 it is 7. The test passes the
        // number on to the command, because the two must share a processor for one to push the
        // other off it.
        cpu = ::sched_getcpu() >= 0 ? static_cast<int>(std::thread::hardware_concurrency()) - 1 : 0;
        // Nonblocking, so that a read cannot hold the thread when there is no event;
        // close-on-exec, so that the command does not inherit the descriptor.
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_CLOSE_NOWRITE);
        t = std::thread([this] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            // A SCHED_FIFO thread runs ahead of ordinary processes on its processor, so it wakes
            // at the event and not at the end of the victim's time slice.
            const sched_param rt{10};
            ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &rt);
            alignas(inotify_event) char buf[8192];
            while (!done) {
                // The wait is cut at 20 ms so that `done` is looked at again even when no event
                // comes; otherwise the join in the destructor could wait for ever.
                pollfd p{watch, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const ssize_t got = ::read(watch, buf, sizeof buf);
                // Gathered over the whole read: several events that arrive together make one stop,
                // not one each.
                bool fresh = false;
                for (char* at = buf; got > 0 && at < buf + got;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    // Events without a name become an empty string, which neither branch below
                    // takes for fresh.
                    const std::string name = e->len ? e->name : "";
                    if ((e->mask & IN_CLOSE_NOWRITE) != 0) {
                        fresh |= name == "in.wav";
                    } else {
                        // Counts names that are new and not expected: in.wav, names that start
                        // with "out." and the other user's bait are left out. What remains is a
                        // name of the command's own, such as a temporary beside OUTPUT.
                        fresh |= !name.empty() && name != "in.wav" && name.rfind("out.", 0) != 0 && name != ".bait";
                    }
                }
                // Read once, so that the test and the signal below use the same number even if the
                // other thread resets it in between.
                const pid_t v = victim;
                if (fresh && v > 0 && killing) {
                    ::kill(v, SIGKILL);
                    // A process is killed once; later events must not send a second signal to a
                    // number that may since have been reused.
                    victim = -1;
                    ++hits;
                } else if (fresh && v > 0) {
                    ++hits;
                    ::kill(v, SIGSTOP);
                    // Long enough for the swapping process, which saw the same event, to make its
                    // link and rename it while the victim stands still.
                    std::this_thread::sleep_for(30ms);
                    ::kill(v, SIGCONT);
                }
            }
        });
    }
    // The running thread holds a pointer to this object, so it must not be copied.
    preemptor(const preemptor&) = delete;
    preemptor& operator=(const preemptor&) = delete;
    ~preemptor() {
        done = true;
        // Joined before the watch is closed, since the thread may still be polling that
        // descriptor.
        t.join();
        ::close(watch);
    }
};

// One swapping process and one preemptor serve all the tries, while each try runs the command
// afresh against the same silent input. Since the timing differs from run to run, a single good
// try would show little.
TEST(swap, the_temporary_beside_output_cannot_be_swapped_for_a_link) {
    if (!isroot()) GTEST_SKIP() << "needs root to make two users and a group";
    reaper r;
    shared s;
    if (!s.users.made) GTEST_SKIP() << "cannot make users and a group here (useradd, groupadd)";
    s.freshinput();
    // Declared after `s`, so it ends before the accounts and directories it uses are taken away.
    const attacker bad(s, false);
    preemptor hold(s.dir);
    const int tries = longruns(25);
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        const outcome o = s.victimrun(&hold.victim, hold.cpu);
        // Either answer will do: the run put its own OUTPUT in place, or it gave up with exit 3.
        // What may not happen is checked next.
        EXPECT_TRUE(o.rc == 0 || o.rc == 3) << o.rc << " " << o.err;
        ASSERT_TRUE(s.unexposed(o.rc));
        std::error_code ec;
        // Takes away OUTPUT, or a link in its place, so that the next try starts without one.
        fs::remove(s.dir / "out.wav", ec);
    }
    // The swapping process is still running by design, so it is named as the one exception.
    EXPECT_TRUE(r.strays(3s, {bad.pid}).empty());
}

TEST(swap, an_input_swapped_after_it_was_looked_at_is_not_read) {
    if (!isroot()) GTEST_SKIP() << "needs root to make two users and a group";
    reaper r;
    shared s;
    if (!s.users.made) GTEST_SKIP() << "cannot make users and a group here (useradd, groupadd)";
    const int tries = longruns(25);
    for (int i = 0; i < tries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        s.freshinput();
        // A new attacker each time: none of the last run's events are left
        // to act on before this one starts.
        const attacker bad(s, true);
        // Made last and so destroyed first: it stops watching before the swapping process is
        // ended.
        preemptor hold(s.dir);
        const outcome o = s.victimrun(&hold.victim, hold.cpu);
        // Exit 0 is demanded here, unlike in the test above: the victim has already opened its own
        // input, and a change of the name afterwards must not disturb it.
        EXPECT_EQ(o.rc, 0) << o.err;
        ASSERT_TRUE(s.unexposed(o.rc));
        std::error_code ec;
        fs::remove(s.dir / "out.wav", ec);
        EXPECT_TRUE(r.strays(3s, {bad.pid}).empty());
    }
}

// A link OUTPUT is followed only when it is the user's own: one planted by
// another member of the group would have the victim replace its own
// private file. The user's own link is followed, as users expect.
TEST(swap, another_users_link_as_output_is_not_followed) {
    if (!isroot()) GTEST_SKIP() << "needs root to make two users and a group";
    reaper r;
    shared s;
    ASSERT_TRUE(s.users.made) << "useradd/groupadd failed";
    s.freshinput();
    const fs::path out = s.dir / "out.wav";
    fs::create_symlink(s.secret, out);
    // lchown changes the owner of the link itself. A plain chown would follow it and give the
    // secret to the other user.
    ASSERT_EQ(::lchown(out.c_str(), s.users.attacker, s.users.attackergid), 0);
    const outcome planted = s.victimrun();
    EXPECT_EQ(planted.rc, 3) << planted.err;
    EXPECT_NE(planted.err.find("another user's link"), std::string::npos) << planted.err;
    EXPECT_TRUE(onefailureline(planted.err));
    EXPECT_EQ(slurptext(s.secret), s.secretbytes);
    // The refused link must still be there: the run may neither follow it nor replace it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out)));

    // The victim's own link to a file of its own is followed, and stays a link.
    const fs::path mine = s.dir / "mine.wav";
    writefile(mine, "old");
    ASSERT_EQ(::chown(mine.c_str(), s.users.victim, s.users.gid), 0);
    fs::remove(out);
    fs::create_symlink(mine, out);
    ASSERT_EQ(::lchown(out.c_str(), s.users.victim, s.users.gid), 0);
    const outcome own = s.victimrun();
    EXPECT_EQ(own.rc, 0) << own.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out)));
    // The old content was three letters of text, so a stereo file here means that the new sound
    // went through the link to its target.
    EXPECT_EQ(readaudio(mine).channels, 2);
    EXPECT_TRUE(r.strays(3s).empty());
}

// --------------------------------------------------------- past 32 bits

std::string be32(std::uint32_t v) {
    // High byte first, as AIFF stores its numbers: 4410 is 0x113a and becomes 00 00 11 3a.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Takes the low 16 bits; the callers here pass values that fit.
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// COMM's 80-bit extended rate, for whole rates.
std::string extended(unsigned rate) {
    // Shifts the rate left until its highest set bit is bit 63 and counts the steps. 44100 is
    // 0xac44 with its top bit at 15, so it takes 48 steps; the exponent is 16383 + 63 - 48 =
    // 16398, or 0x400e, followed by the mantissa ac44 and six zero bytes. The rate must not be 0,
    // as the loop looks for a set bit.
    int e = 0;
    std::uint64_t m = rate;
    while ((m & (1ULL << 63)) == 0) {
        m <<= 1;
        ++e;
    }
    std::string out = be16(16383 + 63 - e);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(m >> (8 * i));
    return out;
}

std::string chunk(const std::string& id, const std::string& body) {
    // The size counts the body alone, without the eight bytes of header or the pad byte below. A
    // body of 3 bytes is written as size 3 but takes 12 bytes in the file, which keeps the next
    // chunk at an even offset.
    std::string c = id + be32(static_cast<std::uint32_t>(body.size())) + body;
    if (body.size() % 2) c += '\0';
    return c;
}
// The body is 2 + 4 + 2 + 10 = 18 bytes: channels, frames, bits per sample and the extended rate.
std::string comm(int channels, std::uint32_t frames, unsigned rate) {
    return chunk("COMM", be16(channels) + be32(frames) + be16(16) + extended(rate));
}
std::string ssnd(const std::vector<std::int16_t>& s) {
    // SSND opens with two 32-bit fields, offset and block size, both 0 here; the samples follow at
    // once.
    std::string body(8, '\0');
    for (std::int16_t v : s) body += be16(static_cast<std::uint16_t>(v));
    return chunk("SSND", body);
}
// FORM's size also covers the four letters of "AIFF", hence the 4.
std::string form(const std::string& chunks) { return "FORM" + be32(4 + chunks.size()) + "AIFF" + chunks; }

// Writes `parts` at their offsets into a sparse file of `size` bytes.
void sparse(const fs::path& file, std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::string>>& parts) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length without writing leaves holes, which read as zeros and take next to no
    // room on a file system with sparse files. That is what lets the tests use files of several
    // GiB.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& [at, bytes] : parts) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// Puts the sound chunk behind gigabytes of skipped chunks and checks that the command echoes that
// sound. An offset kept in 32 signed bits goes wrong past 2 GiB and one in 32 unsigned bits past 4
// GiB, so there is a file for each.
TEST(wide, an_aiff_whose_samples_start_past_2_or_4_gib_is_read_where_they_are) {
    workdir w;
    const auto samples = testsignal(4410, 1);
    for (const std::uint64_t skip : {std::uint64_t{5} << 29, std::uint64_t{9} << 29}) {  // 2.5 and 4.5 GiB
        SCOPED_TRACE("samples past " + std::to_string(skip >> 20) + " MiB");
        // Unknown chunks of 2 GiB each, all holes, before the sound.
        const std::string head = "FORM" + be32(0) + "AIFF" + comm(1, 4410, 44100);
        std::vector<std::pair<std::uint64_t, std::string>> parts{{0, head}};
        std::uint64_t at = head.size();
        // The filler ends exactly at `skip`. For 2.5 GiB the head is 38 bytes, the first chunk
        // takes 8 + 2147483632 and ends at 2147483678, and the second has a body of 536870874 and
        // ends at 2684354560. The bodies are even, so no pad bytes shift the sound.
        while (at + 8 < skip) {
            // The limit is even and just under 2 GiB, so a chunk's size stays positive even when
            // read as a signed 32-bit number.
            const std::uint64_t body = std::min<std::uint64_t>(skip - at - 8, 0x7ffffff0);
            parts.push_back({at, "APPL" + be32(static_cast<std::uint32_t>(body)) + "vtst"});
            at += 8 + body;
        }
        const std::string sound = ssnd(samples);
        parts.push_back({at, sound});
        // The head is written again now that the length is known; it is as long as before, so the
        // offsets hold. Past 4 GiB the cast keeps the low 32 bits: 4831847036 becomes 536879740,
        // so FORM's size cannot tell a reader where the file ends.
        parts[0].second = "FORM" + be32(static_cast<std::uint32_t>(at + sound.size() - 8)) + "AIFF" + comm(1, 4410, 44100);
        sparse(w / "big.aiff", at + sound.size(), parts);
        const audio truth = readaudio(w / "big.aiff");
        // Checks the file built by hand before the command is judged by it.
        ASSERT_EQ(truth.samples, samples) << "libsndfile reads it";

        const outcome o = runcli({"-q", "--tap", "50ms:0.5", (w / "big.aiff").string(), (w / "o.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / "o.wav");
        // 50 ms at 44100 Hz is 2205 frames. Before the first echo arrives the output is the input
        // alone, so the samples can be compared one to one.
        ASSERT_GE(a.samples.size(), 2205U);
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 2205, a.samples.begin())) << "not the input's samples";
        fs::remove(w / "big.aiff");
    }
}

// A mono WAV of 2^30 - 1 frames, all holes, as long as one job takes: echoed
// to stereo without ring-out it makes 4 GiB of samples, and with its header
// more than AIFF or WAV can hold.
void hugemono(const fs::path& file) {
    // 2147483646 bytes at 2 bytes a frame are 1073741823 frames. As 16-bit stereo that is
    // 4294967292 bytes, 4 short of 2^32, so adding even a small header passes what a 32-bit size
    // field can say.
    const std::uint32_t bytes = 0x7ffffffe;
    std::string h = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const auto le16 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    // The RIFF size, 36 + 2147483646, still fits 32 unsigned bits, so the input itself is an
    // ordinary WAV. The header is 44 bytes long and the samples are left as a hole.
    h = "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(44100) + le32(88200) + le16(2) +
        le16(16) + "data" + le32(bytes);
    sparse(file, h.size() + bytes, {{0, h}});
}

TEST(wide, output_a_format_cannot_hold_is_refused_before_the_work) {
    reaper r;
    workdir w;
    workdir tmp("vaultrine-tmp");
    hugemono(w / "huge.wav");
    SF_INFO info{};
    SNDFILE* f = sf_open((w / "huge.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    ASSERT_EQ(info.frames, 0x3fffffff);
    for (const char* out : {"o.aiff", "o.wav"}) {
        SCOPED_TRACE(out);
        writefile(w / out, "keep");
        launch l;
        l.args = {"-q", "--stereo", "--mono-to-stereo", "--no-ringout", "--tap", "10ms", (w / "huge.wav").string(),
                  (w / out).string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.limit = 20s;  // refused up front, not after gigabytes
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, 3) << o.err;
        EXPECT_TRUE(onefailureline(o.err));
        EXPECT_TRUE(slurptext(w / out) == "keep");
        EXPECT_TRUE(fs::is_empty(tmp.dir));
    }
    EXPECT_EQ(w.names(), (std::set<std::string>{"huge.wav", "o.aiff", "o.wav"}));
    EXPECT_TRUE(r.strays(3s).empty());
}

// Long mode only: four gigabytes through the whole pipeline.
TEST(wide, mono_to_stereo_past_4_gib_of_flac_holds_every_frame) {
    if (!longmode()) GTEST_SKIP() << "long: set VAULTRINE_LONG_RUNS to process 4 GiB";
    workdir w;
    hugemono(w / "huge.wav");
    launch l;
    l.args = {"-q", "--stereo", "--mono-to-stereo", "--no-ringout", "--tap", "10ms", (w / "huge.wav").string(),
              (w / "o.flac").string()};
    l.limit = 1800s;
    const outcome o = runcli(l);
    ASSERT_EQ(o.rc, 0) << o.err;
    SF_INFO info{};
    SNDFILE* f = sf_open((w / "o.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.channels, 2);
    EXPECT_GE(info.frames, 0x3fffffff);
}

// ------------------------------------------------- inputs of unknown length

// libsndfile's MPEG writer to a file, then its first frame dropped when it
// is the Xing/Info frame that holds the length: a plain CBR stream.
std::string xingless(const fs::path& file) {
    // Returns an empty string on success and otherwise the reason, which the caller's ASSERT_EQ
    // then prints.
    SNDFILE* f = openwrite(file, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100);
    if (f == nullptr) return "libsndfile writes no MPEG";
    // The frame length worked out below holds for the frame whose header it reads; the mode is set
    // before the first samples are written, while the encoder can still take it.
    int mode = SF_BITRATE_MODE_CONSTANT;
    sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    const auto s = widened(testsignal(44100 * 2, 2));
    sf_writef_int(f, s.data(), 44100 * 2);
    sf_close(f);
    std::string bytes = slurptext(file);
    if (bytes.rfind("ID3", 0) == 0 && bytes.size() > 10) {
        // The size of an ID3v2 tag is four bytes of 7 bits each and leaves out the tag's own
        // 10-byte header. Bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so 267 bytes are dropped.
        const std::size_t tag = 10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 |
                                      (bytes[9] & 0x7f));
        bytes.erase(0, tag);
    }
    static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    // Through unsigned char, because a plain char may be signed and 0xff would then compare as -1.
    const auto head = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (bytes.size() < 4 || head(0) != 0xff || (head(1) & 0xfe) != 0xfa) return "no MPEG-1 layer III frame first";
    // The length of an MPEG-1 layer III frame at the 44100 Hz written above, plus one byte if the
    // padding bit is set. At 128 kbit/s it is 18432000 / 44100, cut to 417, or 418 with padding.
    const std::size_t len = 144000 * kbps[head(2) >> 4] / 44100 + ((head(2) >> 1) & 1);
    const std::string first = bytes.substr(0, len);
    if (first.find("Xing") != std::string::npos || first.find("Info") != std::string::npos) bytes.erase(0, len);
    // Looks again after the cut: with a length frame still there, the test would pass without
    // having tried a stream of unknown length.
    if (bytes.substr(0, 4096).find("Xing") != std::string::npos || bytes.substr(0, 4096).find("Info") != std::string::npos) {
        return "a Xing frame is left";
    }
    writefile(file, bytes, fs::perms(0644));
    return "";
}

TEST(unknownlength, a_pipe_written_flac_and_a_xingless_mp3_are_read_to_their_end) {
    workdir w;
    writewav(w / "in.wav", 44100, 2);
    const std::string in = quoted((w / "in.wav").string());
    // The encoder writes to a pipe, so it cannot go back and fill in the total number of samples
    // in the FLAC header. The raw stream between the two sox commands has no header either, which
    // is why the second is told the rate, type, width and channels.
    ASSERT_EQ(std::system(("sox " + in + " -t raw - | sox -t raw -r 44100 -e signed -b 16 -c 2 - -t flac - | cat > " +
                           quoted((w / "piped.flac").string()))
                              .c_str()),
              0);
    ASSERT_EQ(xingless(w / "cbr.mp3"), "");
    for (const char* file : {"piped.flac", "cbr.mp3"}) {
        SCOPED_TRACE(file);
        const audio truth = readaudio(w / file);
        ASSERT_GE(truth.frames, 40000);
        const outcome o = runcli({"-q", "--tap", "100ms:0.5", (w / file).string(), (w / "o.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / "o.wav");
        EXPECT_GE(a.frames, truth.frames);
        // 100 ms at 44100 Hz are 4410 frames of two samples, the stretch before the first echo,
        // where output and input must agree.
        ASSERT_GE(a.samples.size(), 4410U * 2);
        // A decoded MP3 is float: dithered to 16 bits, within 2 LSB.
        for (std::size_t i = 0; i < 4410 * 2; ++i) ASSERT_NEAR(a.samples[i], truth.samples[i], 2) << "sample " << i;
        fs::remove(w / "o.wav");
    }
}

// ------------------------------------------------------ products of a run

TEST(products, a_plot_that_cannot_be_put_in_place_leaves_output_as_it_was) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    writewav(w / "in.wav", 8000, 1);
    writefile(w / "out.wav", "keep");
    // A file cannot be renamed over a directory, so the failure comes when the products are put in
    // place. By then OUTPUT may be ready too, and it must still not be replaced.
    fs::create_directory(w / "p.svg");  // the plot's place is taken by a directory
    launch l;
    l.args = {"-q", "--tap", "10ms", "--plot", (w / "p.svg").string(), (w / "in.wav").string(), (w / "out.wav").string()};
    l.env = {"TMPDIR=" + tmp.dir.string()};
    const outcome o = runcli(l);
    EXPECT_EQ(o.rc, 3);
    EXPECT_TRUE(onefailureline(o.err));
    EXPECT_TRUE(slurptext(w / "out.wav") == "keep") << "OUTPUT was replaced";
    EXPECT_EQ(w.names(), (std::set<std::string>{"in.wav", "out.wav", "p.svg"}));
    EXPECT_TRUE(fs::is_empty(w / "p.svg"));
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// ----------------------------------------------------------------- signals

// A long render: an hour of impulse response, or a minute of 24-bit input.
std::vector<std::string> longjob(const workdir& w, int i, const std::string& out) {
    // Even runs need no input file; odd ones read long24.wav, which the caller must have written
    // into `w`. Alternating `i` thus covers both ways of starting.
    if (i % 2 == 0) return {"-q", "--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length", "3600s", out};
    return {"-q", "--tap", "30ms:0.5", "--feedback", "30", (w / "long24.wav").string(), out};
}

// Ctrl-C while the command waits for its input (a pipe that never ends, a
// FIFO without a writer) ends it: 130, nothing left.
// A stream that is not audio is refused from its first bytes, not once it
// has been kept whole in $TMPDIR: random bytes on standard input (the writer
// offers 64 MiB) and a device of zeros, where the command once read and kept
// everything (16.7 GB of /dev/zero in 18 s). MPEG streams and the formats
// libsndfile knows still go whole; a stream that ends before it is told
// gives the same line as ever.
TEST(intake, a_stream_that_is_not_audio_is_refused_from_its_first_bytes) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    const std::string refused = "vaultrine: cannot read -: Format not recognised.";
    {
        int feed[2] = {-1, -1};
        ASSERT_EQ(::pipe(feed), 0);
        launch l;
        l.args = {"-q", "--tap", "10ms", "-", (w / "out.wav").string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.infd = feed[0];
        l.err = (w / "err").string();
        const pid_t pid = spawn(l);
        ::close(feed[0]);
        const auto sigpipe = ::signal(SIGPIPE, SIG_IGN);  // the reader leaves first
        std::size_t offered = 0;
        std::minstd_rand rng(5);
        std::vector<std::uint32_t> noise(1 << 14);
        while (offered < (std::size_t{64} << 20)) {
            for (auto& v : noise) v = static_cast<std::uint32_t>(rng()) ^ 0x5A5A5A5AU;
            const ssize_t put = ::write(feed[1], noise.data(), noise.size() * 4);
            if (put <= 0) break;  // the reader is gone
            offered += static_cast<std::size_t>(put);
        }
        ::close(feed[1]);
        ::signal(SIGPIPE, sigpipe);
        EXPECT_EQ(waitexitfor(pid, 30s), 2);  // the input cannot be read
        EXPECT_EQ(slurptext(w / "err"), refused + "\n");
        EXPECT_LT(offered, std::size_t{8} << 20) << "the random bytes were read on after the first ones";
    }
    {
        launch l;
        l.args = {"-q", "--tap", "10ms", "-", (w / "out.wav").string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.in = "/dev/zero";
        l.limit = 20s;
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, 2);
        EXPECT_EQ(o.err, refused + "\n");
    }
    EXPECT_FALSE(fs::exists(w / "out.wav"));
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// Ctrl-C while the command waits for its input (a pipe that never ends, a
// FIFO without a writer) ends it: 130, nothing left.
TEST(signals, ctrl_c_while_the_input_is_awaited_is_an_interruption) {
    reaper r;
    workdir w;
    workdir tmp("vaultrine-tmp");
    ASSERT_EQ(::mkfifo((w / "fifo.wav").c_str(), 0600), 0);
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO without a writer" : "standard input that never ends");
        int feed[2] = {-1, -1};
        // The test keeps the writing end open and writes nothing, so a read of standard input
        // neither returns data nor reaches an end.
        ASSERT_EQ(::pipe(feed), 0);
        launch l;
        l.args = {"-q", "--tap", "10ms", fifo ? (w / "fifo.wav").string() : std::string("-"), (w / "out.wav").string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.infd = feed[0];
        l.err = (w / "err").string();
        const pid_t pid = spawn(l);
        ::close(feed[0]);
        // Gives the command time to get as far as waiting for its input.
        std::this_thread::sleep_for(300ms);
        ::kill(pid, SIGINT);
        // 130 is 128 plus SIGINT's number, 2. The limit turns a command that does not wake from
        // its wait into a failure instead of a hung test.
        EXPECT_EQ(waitexitfor(pid, 10s), 130) << slurptext(w / "err");
        ::close(feed[1]);
        fs::remove(w / "err");
        EXPECT_FALSE(fs::exists(w / "out.wav"));
        EXPECT_TRUE(fs::is_empty(tmp.dir));
    }
    EXPECT_TRUE(r.strays(3s).empty());
}

// Sends SIGINT at random moments from 0 to 20 ms after the start, so it lands in various stages of
// starting up. Whichever stage it hits, the answer must be 130, with the old OUTPUT and the
// directory as they were.
TEST(signals, ctrl_c_in_the_first_20_ms_is_an_interruption_with_nothing_left) {
    reaper r;
    workdir w;
    workdir tmp("vaultrine-tmp");
    workdir logs("vaultrine-logs");
    writeaudio(w / "long24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, widened(testsignal(44100 * 60, 2), 0x3300));
    writefile(w / "out.wav", "keep");
    const auto before = w.names();
    // A constant seed gives the same list of delays each time; what the command is doing at those
    // moments still varies.
    std::mt19937 rng(20);
    std::uniform_int_distribution<int> at(0, 20000);
    const int runs = longruns(6);
    int interrupted = 0, finished = 0;
    for (int i = 0; i < runs; ++i) {
        const int us = at(rng);
        SCOPED_TRACE("run " + std::to_string(i) + ", SIGINT after " + std::to_string(us) + " us");
        launch l;
        l.args = longjob(w, i, (w / "out.wav").string());
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.err = logs / "err";
        const pid_t pid = spawn(l);
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        ::kill(pid, SIGINT);
        const int rc = waitexitfor(pid, 30s);
        const std::string err = consoletext(l.err);
        fs::remove(l.err);
        EXPECT_EQ(rc, 130) << err;
        EXPECT_EQ(err.find("refused"), std::string::npos) << err;
        // Silence is accepted too: a signal that arrives before the command is ready to handle it
        // ends the process without a message.
        if (rc == 130 && !err.empty()) {
            EXPECT_TRUE(onefailureline(err));
        }
        EXPECT_TRUE(slurptext(w / "out.wav") == "keep") << "OUTPUT was replaced";
        EXPECT_EQ(w.names(), before);
        EXPECT_TRUE(fs::is_empty(tmp.dir));
        EXPECT_TRUE(r.strays(3s).empty());
        (rc == 130 ? interrupted : finished)++;
        // Stops at the first bad run, whose number and delay are in the trace, instead of
        // repeating the same failure.
        if (HasFailure()) break;
    }
    std::printf("early SIGINT: %d runs, %d interrupted, %d otherwise\n", runs, interrupted, finished);
}

// A long impulse run whose standard error is a pipe the test reads.
struct killable {
    workdir w;
    workdir tmp{"vaultrine-tmp"};
    int errread = -1;
    pid_t pid = -1;
    killable() {
        writefile(w / "out.aiff", "keep");
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        launch l;
        // 108000 s at 8000 Hz are 864000000 frames, so the run is still busy when the test acts on
        // it.
        l.args = {"--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length", "108000s",
                  (w / "out.aiff").string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.errfd = p[1];
        pid = spawn(l);
        ::close(p[1]);
        // The test has closed its own copy of the writing end just before; otherwise the pipe
        // could not reach its end in errclosed().
        errread = p[0];
    }
    ~killable() {
        // A test that has already waited for the command sets pid to -1, so this does not signal a
        // number that is no longer the command's.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitexit(pid);
        }
        if (errread >= 0) ::close(errread);
    }
    // Waits until the worker runs under the command.
    bool working() const {
        // Looks through /proc until a process turns up whose parent is the command and whose
        // command line contains "worker", or 20 s have passed.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string name = e.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string stat = slurptext(e.path() / "stat");
                // The second field of a stat file is the program's name in parentheses, which may
                // itself hold spaces or a ")". The fields after the last ")" can be split
                // reliably: first the state, then the parent's pid.
                const auto close = stat.rfind(')');
                int ppid = 0;
                char state = 0;
                if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                    ppid == pid && reaper::commandline(std::stoi(name)).find("worker") != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // True when standard error reaches its end within `limit`: nobody holds it.
    bool errclosed(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{errread, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                // A read of 0 bytes means that the last writing end is closed. Output that comes
                // before that is read and dropped, so the pipe cannot fill up and block a process
                // that is about to end.
                if (::read(errread, buf, sizeof buf) == 0) return true;
            }
        }
        return false;
    }
};

TEST(signals, a_killed_command_leaves_no_worker_and_the_next_run_leaves_nothing) {
    // SIGKILL cannot be caught, so the command gets no chance to stop its worker or clear its
    // files. The test therefore asks two things: that the worker ends by itself, and that the next
    // run with the same $TMPDIR clears what was left.
    for (const int sig : {SIGKILL, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS}) {
        SCOPED_TRACE(strsignal(sig));
        reaper r;
        killable k;
        ASSERT_TRUE(k.working());
        ::kill(k.pid, sig);
        const int rc = waitexit(k.pid);
        // (Under ASan the sanitizer's own handler reports SIGSEGV and SIGBUS and exits.)
        EXPECT_TRUE(rc == 128 + sig || (sig != SIGKILL && rc != 0)) << rc;
        const pid_t gone = k.pid;
        // The process has been waited for, so the destructor must leave the number alone.
        k.pid = -1;
        EXPECT_TRUE(k.errclosed(5s)) << "standard error is still held open";
        const auto left = r.strays(5s);
        EXPECT_TRUE(left.empty()) << left.size() << " processes left after the command " << gone;
        // The next run cleans what the killed one could not.
        launch next;
        next.args = {"-q", "--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length", "1s",
                     (k.w / "out.aiff").string()};
        next.env = {"TMPDIR=" + k.tmp.dir.string()};
        EXPECT_EQ(runcli(next).rc, 0);
        EXPECT_TRUE(fs::is_empty(k.tmp.dir)) << *namesin(k.tmp.dir).begin();
        EXPECT_EQ(k.w.names(), std::set<std::string>{"out.aiff"});
    }
}

// Killed the instant anything appears beside OUTPUT (a name of the run's own
// while it puts OUTPUT in place), then run again: the second run leaves
// OUTPUT and nothing else there.
TEST(signals, killed_the_moment_a_name_appears_beside_output_the_next_run_leaves_nothing) {
    reaper r;
    workdir w;
    workdir tmp("vaultrine-tmp");
    workdir logs("vaultrine-logs");
    writewav(w / "in.wav", 20000, 2);
    // OUTPUT gets a directory to itself, so the watch sees neither the input nor other names made
    // in `w`.
    fs::create_directory(w / "out");
    int hits = 0;
    for (const char* ext : {"wav", "aiff", "flac"}) {
        SCOPED_TRACE(ext);
        const fs::path out = w / "out" / (std::string("out.") + ext);
        writefile(out, "old", fs::perms(0644));
        launch l;
        l.args = {"-q", "--tap", "10ms:0.5", (w / "in.wav").string(), out.string()};
        l.env = {"TMPDIR=" + tmp.dir.string()};
        l.err = logs / "err";
        {
            // Lives just for the first run. Its thread is joined at the end of this block, so it
            // cannot kill the second run, which makes new names as well.
            preemptor killer(w / "out", true);
            l.cpu = killer.cpu;
            const pid_t pid = spawn(l);
            killer.victim = pid;
            // The result is not checked: the run may be killed or may finish first, and the second
            // run must leave a clean directory either way.
            waitexitfor(pid, 60s);
            killer.victim = -1;
            hits += killer.hits;
        }
        EXPECT_TRUE(r.strays(5s).empty());
        // The second run is no longer bound to the preemptor's processor.
        l.cpu = -1;
        const outcome again = runcli(l);
        EXPECT_EQ(again.rc, 0) << again.err;
        EXPECT_EQ(namesin(w / "out"), std::set<std::string>{out.filename().string()});
        EXPECT_TRUE(fs::is_empty(tmp.dir));
        fs::remove_all(w / "out");
        fs::create_directory(w / "out");
    }
    // The count is printed and not required, since whether the event is caught in time depends on
    // the machine's timing.
    std::printf("killed at a new name beside OUTPUT in %d of 3 runs\n", hits);
}

TEST(signals, a_truncated_status_file_is_a_failure_not_a_crash) {
    reaper r;
    killable k;
    ASSERT_TRUE(k.working());
    bool cut = false;
    // The status file lies one level down, in a directory that the run made inside $TMPDIR.
    // Cutting it to 0 bytes while it is mapped makes the next access to that memory raise SIGBUS,
    // which the command has to turn into an ordinary failure.
    for (const std::string& d : namesin(k.tmp.dir)) {
        for (const std::string& f : namesin(k.tmp.dir / d)) {
            if (f.find(".shm") != std::string::npos) cut = ::truncate((k.tmp.dir / d / f).c_str(), 0) == 0;
        }
    }
    ASSERT_TRUE(cut) << "no shared status file found";
    const int rc = waitexitfor(k.pid, 20s);
    k.pid = -1;
    std::string err;
    char buf[4096];
    // The command has ended, so reading goes on until the pipe's end and collects the whole text
    // for the one-line check.
    for (ssize_t got; (got = ::read(k.errread, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(got));
    // Death by a signal is reported as 128 plus its number, so a value below 128 means that the
    // command ended by its own exit.
    EXPECT_LT(rc, 128) << "killed by signal " << rc - 128;
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(onefailureline(err));
    EXPECT_TRUE(slurptext(k.w / "out.aiff") == "keep") << "OUTPUT was replaced";
    EXPECT_EQ(k.w.names(), std::set<std::string>{"out.aiff"});
    EXPECT_TRUE(fs::is_empty(k.tmp.dir));
    EXPECT_TRUE(r.strays(3s).empty());
}

// ------------------------------------------------------------------ streams

TEST(streams, a_closed_standard_error_never_ends_the_run) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    writeaudio(w / "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, widened(testsignal(20000, 2), 0x5500));
    // Without dither two runs over the same input can be compared byte for byte. There is no -q
    // here, so the run is not told to keep quiet on the stream that is missing.
    const std::vector<std::string> args = {"--tap", "10ms:0.5", "--no-dither", (w / "in24.wav").string()};
    std::vector<std::string> first = args;
    first.push_back((w / "ref.wav").string());
    ASSERT_EQ(runcli(first).rc, 0);
    const std::string ref = slurptext(w / "ref.wav");
    for (const char* how : {"a pipe nobody reads", "closed"}) {
        SCOPED_TRACE(how);
        launch l;
        l.args = args;
        l.args.push_back((w / "out.wav").string());
        l.env = {"TMPDIR=" + tmp.dir.string()};
        int p[2] = {-1, -1};
        if (std::string(how) == "closed") {
            l.errclosed = true;
        } else {
            ASSERT_EQ(::pipe(p), 0);
            ::close(p[0]);
            // The reading end is already closed, so a write to this pipe raises SIGPIPE or fails
            // with EPIPE.
            l.errfd = p[1];
        }
        const pid_t pid = spawn(l);
        if (p[1] >= 0) ::close(p[1]);
        EXPECT_EQ(waitexitfor(pid, 30s), 0);
        // With descriptor 2 closed the first file opened gets it: nothing
        // meant for standard error may land in it.
        EXPECT_TRUE(slurptext(w / "out.wav") == ref) << "OUTPUT differs from the run with standard error open";
        EXPECT_EQ(w.names(), (std::set<std::string>{"in24.wav", "ref.wav", "out.wav"}));
        EXPECT_TRUE(fs::is_empty(tmp.dir));
        fs::remove(w / "out.wav");
    }
}

// ------------------------------------------------------------- AIFF chunks

TEST(aiff, the_samples_are_the_ones_libsndfile_reads) {
    workdir w;
    const auto a = testsignal(4410, 1);
    std::vector<std::int16_t> b(a.size());
    // Made to differ from `a`, so that it shows which sound chunk was read. The result fits 16
    // bits: the largest value is 32768 / 2 + 77 = 16461.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int16_t>(-a[i] / 2 + 77);
    // A comment chunk whose size says 2 while its contents run on, with a
    // sound chunk inside the comment's text.
    const std::string fake = ssnd(b);
    // The real contents are one comment: a count, a time stamp, a marker and a text length, 10
    // bytes before the text. The text is the whole fake chunk of 8 + 8 + 8820 = 8836 bytes, which
    // fits the 16-bit length. A reader that trusts the size of 2 would come upon that chunk as if
    // it were real.
    const std::string comt = "COMT" + be32(2) + be16(1) + be32(0) + be16(0) + be16(fake.size()) + fake;
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"a chunk with a non-printable ID, then a second SSND",
         form(comm(1, 4410, 44100) + ssnd(a) + chunk(std::string("\x01\x02\x03\x04", 4), "junk") + ssnd(b))},
        {"two SSND chunks", form(comm(1, 4410, 44100) + ssnd(a) + ssnd(b))},
        {"COMT read by its contents", form(comm(1, 4410, 44100) + ssnd(a) + comt)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writefile(w / "in.aiff", row.bytes, fs::perms(0644));
        const outcome o = runcli({"-q", "--tap", "50ms:0.5", (w / "in.aiff").string(), (w / "o.wav").string()});
        SF_INFO info{};
        // libsndfile is the judge: the rows do not say which sound chunk is right or whether the
        // file is valid, and the command has to agree with the library in both.
        SNDFILE* f = sf_open((w / "in.aiff").c_str(), SFM_READ, &info);
        if (f == nullptr) {
            // What libsndfile refuses, the command refuses too.
            EXPECT_EQ(o.rc, 2) << o.err;
            EXPECT_FALSE(fs::exists(w / "o.wav"));
            continue;
        }
        sf_close(f);
        const audio truth = readaudio(w / "in.aiff");
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio out = readaudio(w / "o.wav");
        ASSERT_GE(out.samples.size(), 2205U);
        ASSERT_GE(truth.samples.size(), 2205U);
        EXPECT_TRUE(std::equal(truth.samples.begin(), truth.samples.begin() + 2205, out.samples.begin()))
            << "the command echoed other samples than libsndfile reads";
        fs::remove(w / "o.wav");
    }
}

// ------------------------------------------------------------------- names

TEST(names, long_output_names_and_a_deep_tmpdir_work) {
    workdir w;
    writewav(w / "in.wav", 4000, 1);
    // 255 bytes is the longest name that common Linux file systems take. A temporary named by
    // adding letters to OUTPUT's name would no longer fit at these lengths.
    for (const std::size_t len : {239U, 247U, 255U}) {
        SCOPED_TRACE("a name of " + std::to_string(len) + " bytes");
        const std::string name = std::string(len - 4, 'n') + ".wav";
        const outcome o = runcli({"-q", "--tap", "10ms", (w / "in.wav").string(), (w / name).string()});
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(readaudio(w / name).channels, 1);
        EXPECT_EQ(w.names(), (std::set<std::string>{"in.wav", name}));
        fs::remove(w / name);
    }
    for (const std::size_t depth : {300U, 1200U}) {
        SCOPED_TRACE("a $TMPDIR of " + std::to_string(depth) + " characters");
        workdir tmp("vaultrine-tmp");
        // Grown by parts of at most 200 characters, as a single name may not pass 255, until the
        // whole path has at least `depth` characters.
        fs::path deep = tmp.dir;
        while (deep.string().size() < depth) deep /= std::string(std::min<std::size_t>(200, depth - deep.string().size() + 1), 'd');
        fs::create_directories(deep);
        launch l;
        l.args = {"-q", "--tap", "10ms", (w / "in.wav").string(), (w / "o.wav").string()};
        l.env = {"TMPDIR=" + deep.string()};
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_TRUE(fs::is_empty(deep));
        fs::remove(w / "o.wav");
    }
}

// ---------------------------------------------------------- early checks

TEST(early, what_the_worker_would_refuse_is_refused_before_it_starts) {
    workdir w;
    // The worker through a script that leaves a mark when it is started.
    writefile(w / "worker", "#!/bin/sh\ntouch " + quoted((w / "started").string()) + "\nexec " +
                                quoted(worker()) + " \"$@\"\n",
              fs::perms(0755));
    writewav(w / "slow.wav", 40, 1, 4);
    writewav(w / "in44.wav", 44100, 2, 44100);
    writewav(w / "fast.wav", 20000, 1, 2000000);
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool mayrun;  // may also succeed, having chosen a value that works
    } rows[] = {
        {"4 Hz with feedback", {"--tap", "1s:0.5", "--feedback", "30", "slow.wav", "o.wav"}, true},
        {"Opus at 44.1 kHz", {"--tap", "10ms", "in44.wav", "o.opus"}, false},
        {"FLAC at 2 MHz", {"--tap", "1ms", "fast.wav", "o.flac"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(w / "started", ec);
        std::vector<std::string> args = {"-q"};
        const auto isfile = [](const std::string& a) {
            for (const char* ext : {".wav", ".opus", ".flac"}) {
                if (a.size() > std::strlen(ext) && a.compare(a.size() - std::strlen(ext), std::string::npos, ext) == 0) {
                    return true;
                }
            }
            return false;
        };
        for (const auto& a : row.args) args.push_back(isfile(a) ? (w / a).string() : a);
        const outcome o = runcli(args, {"VAULTRINE_WORKER=" + (w / "worker").string()});
        if (row.mayrun && o.rc == 0) {
            EXPECT_GT(readaudio(w / row.args.back()).frames, 0);
            continue;
        }
        EXPECT_NE(o.rc, 0);
        EXPECT_NE(o.rc, 4) << o.err;
        EXPECT_TRUE(onefailureline(o.err));
        EXPECT_FALSE(fs::exists(w / "started")) << "the worker was started: " << o.err;
        EXPECT_FALSE(fs::exists(w / row.args.back()));
    }
}

// ------------------------------------------------------------- wrapping

int signjumps(const std::vector<std::int16_t>& s) {
    int n = 0;
    // Two neighbouring samples more than 40000 apart show a wrap, as from 32767 to -32768. The 50
    // Hz sine used below moves by about 208 a sample at most, so it does not count by itself. The
    // difference is taken as int, where it cannot overflow.
    for (std::size_t i = 1; i < s.size(); ++i) n += std::abs(s[i] - s[i - 1]) > 40000 ? 1 : 0;
    return n;
}

TEST(wrap, gains_that_can_overflow_are_warned_before_the_run) {
    workdir w;
    std::vector<int> s(44100);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int>(std::lround(0.891 * 32767 * std::sin(2 * 3.14159265358979 * 50 * i / 44100.0))) << 16;
    }
    writeaudio(w / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, s);
    const struct {
        const char* name;
        std::vector<std::string> net;
        bool warns;
        bool jumps;  // the worker wraps, as it defines
    } rows[] = {
        {"plain, wraps", {"--tap", "5ms:0.6", "--tap", "7ms:0.6"}, true, true},
        {"within full scale", {"--dry", "50", "--tap", "5ms:0.2", "--tap", "7ms:0.2"}, false, false},
        {"feedback saturates", {"--tap", "5ms:0.6", "--tap", "7ms:0.6", "--feedback", "1"}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--no-ringout"};  // not -q: the warnings are looked at
        args.insert(args.end(), row.net.begin(), row.net.end());
        args.push_back((w / "sine.wav").string());
        args.push_back((w / "o.wav").string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        bool gainwarning = false;
        for (std::string l : linesof(o.err, "vaultrine: warning: ")) {
            for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            gainwarning |= l.find("gain") != std::string::npos;
        }
        EXPECT_EQ(gainwarning, row.warns) << o.err;
        const int jumps = signjumps(readaudio(w / "o.wav").samples);
        if (row.jumps) {
            EXPECT_GT(jumps, 150) << "the worker no longer wraps";
        } else {
            EXPECT_EQ(jumps, 0);
        }
    }
}

}  // namespace
}  // namespace vaultrine::testing
