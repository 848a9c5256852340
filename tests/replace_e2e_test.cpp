// The command as a Unix tool, through the real executables: pipes, FIFOs and
// process substitution in and out, and what replacing OUTPUT keeps of it
// (a link stays a link, the mode and group stay, a read-only file is
// refused, -n refuses any).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <thread>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

// Its ring-out of a set length: every OUTPUT gets it whole (the model's
// ends at its last sound in a file, but not down a pipe whose header
// promised the planned length).
const std::vector<std::string> NETWORK = {"-q", "--tap", "30ms:0.4", "--tap", "7ms:0.3:x", "--feedback", "20",
                                          "--tail", "500ms"};

// Quoted because it is pasted into shell lines; the tests that call runcli directly pass their
// arguments unquoted, with no shell to strip the quotes.
std::string command() { return quoted(cli()); }
// Puts a space before each word, the first too, so the result can follow command() directly and
// needs no separator of its own.
std::string words(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + quoted(a);
    return out;
}

// A shell line's exit code, its standard error in `err`.
int bash(const std::string& line, std::string* err = nullptr) {
    // The program is bash by name because the lines use `<(...)` and `set -o pipefail`, which a
    // plain POSIX sh need not offer.
    launch l;
    l.program = "/bin/bash";
    l.args = {"-c", line};
    l.owngroup = true;
    // Opening a FIFO blocks until its other end is opened, so a line that loses its peer could
    // hang; it gets 20 seconds.
    l.limit = std::chrono::milliseconds(20000);
    const outcome o = runcli(l);
    if (err) *err = o.err;
    return o.rc;
}

// One plain run from file to file, made anew for each test that declares it. The other runs use
// the same NETWORK and input, so their results can be held against its samples, or against its
// bytes where the container and tags are the same.
struct filerun {
    workdir w;
    audio reference;
    std::string referencebytes;
    filerun() {
        writewav(w / "in.wav", 30000, 2);
        std::vector<std::string> args = NETWORK;
        args.push_back((w / "in.wav").string());
        args.push_back((w / "file.wav").string());
        const outcome o = runcli(args);
        // A constructor cannot use ASSERT_*, which returns from the function, so a failed
        // reference run is recorded here and the test goes on.
        EXPECT_EQ(o.rc, 0) << o.err;
        reference = readaudio(w / "file.wav");
        referencebytes = slurptext(w / "file.wav");
    }
    std::string net() const { return words(NETWORK); }
    std::string at(const std::string& name) const { return quoted((w / name).string()); }
};

TEST(pipes, in_and_out_give_the_samples_of_the_file_run) {
    filerun f;
    // The first sox strips the header, so the second must be told rate, encoding, width and
    // channels, and these have to agree with in.wav. Writing to a pipe, the FLAC encoder cannot
    // seek back to fill in the total length, which is what the row for FLAC of unknown length
    // needs.
    ASSERT_EQ(bash("sox " + f.at("in.wav") + " -t raw - | sox -t raw -r 44100 -e signed -b 16 -c 2 - -t flac - | cat > " +
                   f.at("piped.flac")),
              0);
    ASSERT_EQ(::mkfifo((f.w / "fifo.wav").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string line;
        const char* result;  // a file named in the line
        // False for the rows that write to standard output and for the tagged FLAC input, where
        // only the samples must match. o10.flac is true in spite of its name: -t wav makes it a
        // WAV file.
        bool samebytes;      // a file OUTPUT: the same file
    } rows[] = {
        {"WAV on stdin", "cat " + f.at("in.wav") + " | " + command() + f.net() + " - " + f.at("o1.wav"), "o1.wav", true},
        {"named WAV on stdin", "cat " + f.at("in.wav") + " | " + command() + f.net() + " -t wav - " + f.at("o2.wav"),
         "o2.wav", true},
        // (sox tagged it "Processed by SoX": the tag goes along)
        {"FLAC of unknown length on stdin", "cat " + f.at("piped.flac") + " | " + command() + f.net() + " - " + f.at("o3.wav"),
         "o3.wav", false},
        {"process substitution", command() + f.net() + " <(cat " + f.at("in.wav") + ") " + f.at("o4.wav"), "o4.wav", true},
        {"a FIFO fed by a writer", "(cat " + f.at("in.wav") + " > " + f.at("fifo.wav") + " &) ; " + command() + f.net() + " " +
                                       f.at("fifo.wav") + " " + f.at("o5.wav"),
         "o5.wav", true},
        {"WAV on stdout", command() + f.net() + " " + f.at("in.wav") + " -t wav - | cat > " + f.at("o6.wav"), "o6.wav", false},
        {"AIFF on stdout", command() + f.net() + " " + f.at("in.wav") + " -t aiff - | cat > " + f.at("o7.aiff"), "o7.aiff",
         false},
        {"FLAC on stdout", command() + f.net() + " " + f.at("in.wav") + " --type flac - | cat > " + f.at("o8.flac"),
         "o8.flac", false},
        {"stdin to stdout", "cat " + f.at("in.wav") + " | " + command() + f.net() + " - -t wav - > " + f.at("o9.wav"),
         "o9.wav", false},
        {"-t over the extension", command() + f.net() + " " + f.at("in.wav") + " -t wav " + f.at("o10.flac"), "o10.flac",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string err;
        // Without pipefail the line's status is that of its last command, so a failed run in front
        // of `| cat >` would pass as 0. The assertion ends the test, since there may be no result
        // to read.
        ASSERT_EQ(bash("set -o pipefail; " + row.line, &err), 0) << err;
        // Covers every process in the line, so a complaint from cat fails the row as well.
        EXPECT_EQ(err, "");
        const audio a = readaudio(f.w / row.result);
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.rate, 44100);
        // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not two whole
        // sample vectors.
        EXPECT_TRUE(a.samples == f.reference.samples) << "not the samples of the file run";
        if (row.samebytes) {
            const std::string got = slurptext(f.w / row.result);
            EXPECT_TRUE(got == f.referencebytes) << "not the bytes of the file run: " << got.size() << " bytes, not "
                                                 << f.referencebytes.size();
        }
    }
}

TEST(pipes, a_fifo_output_is_written_to_its_reader) {
    filerun f;
    ASSERT_EQ(::mkfifo((f.w / "out.wav").c_str(), 0600), 0);
    launch reader;
    reader.program = "/bin/cat";
    reader.args = {(f.w / "out.wav").string()};
    reader.out = f.w / "got.wav";
    // The reader has to be running before the command: opening a FIFO for writing blocks until
    // someone opens it for reading, and runcli returns only with the command's outcome.
    const pid_t r = spawn(reader);
    std::vector<std::string> args = NETWORK;
    args.push_back((f.w / "in.wav").string());
    args.push_back((f.w / "out.wav").string());
    const outcome o = runcli(args);
    EXPECT_EQ(o.rc, 0) << o.err;
    // cat ends when the last writer has closed the FIFO, so its exit shows that the command let go
    // of OUTPUT, and got.wav is whole before it is read below.
    EXPECT_EQ(waitexitfor(r, std::chrono::milliseconds(5000)), 0);
    // Renaming a finished file over OUTPUT would leave a regular file here.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f.w / "out.wav")));
    EXPECT_EQ(readaudio(f.w / "got.wav").samples, f.reference.samples);
    // The exact set of names, so a temporary file left beside OUTPUT fails the test.
    EXPECT_EQ(f.w.names(), (std::set<std::string>{"in.wav", "file.wav", "out.wav", "got.wav"}));
}

TEST(replace, a_link_stays_a_link_and_a_file_keeps_its_mode_and_group) {
    filerun f;
    fs::create_directory(f.w / "real");
    const struct {
        const char* name;
        fs::perms mode;
        bool link;
        bool group;  // given to another group first (root only)
    } rows[] = {
        {"mode 640", fs::perms(0640), false, false},
        {"mode 600", fs::perms(0600), false, false},
        {"mode 664, another group", fs::perms(0664), false, true},
        {"a link to a file of mode 640", fs::perms(0640), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path out = f.w / "out.wav";
        // `file` is where the bytes live and `out` is what the command is given; they differ only
        // in the link row.
        const fs::path file = row.link ? f.w / "real" / "target.wav" : out;
        writefile(file, "old", row.mode);
        // The target is relative and resolves from the link's own directory, so it names
        // real/target.wav under the workdir.
        if (row.link) fs::create_symlink("real/target.wav", out);
        if (row.group) {
            if (!isroot()) continue;
            ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);
        }
        std::vector<std::string> args = NETWORK;
        args.push_back((f.w / "in.wav").string());
        args.push_back(out.string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        if (row.link) {
            // symlink_status looks at the link itself; fs::status would follow it and report the
            // target.
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(out)));
            EXPECT_EQ(fs::read_symlink(out), "real/target.wav");
            EXPECT_EQ(f.w.names(), (std::set<std::string>{"in.wav", "file.wav", "out.wav", "real"}));
            // A temporary file left next to the link's target would show up here, where the
            // listing above cannot see it.
            EXPECT_EQ(namesin(f.w / "real"), std::set<std::string>{"target.wav"});
        } else {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
        }
        EXPECT_TRUE(slurptext(file) == f.referencebytes) << "not the bytes of the file run";
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(row.mode));
        if (row.group) {
            EXPECT_EQ(st.st_gid, 65534U);
        }
        // Removing a link leaves its target, hence the second call. In the plain rows both paths
        // are the same, and removing a file already gone just returns false.
        fs::remove(out);
        fs::remove(file);
    }
}

TEST(replace, no_clobber_refuses_an_existing_output) {
    filerun f;
    writefile(f.w / "out.wav", "keep");
    for (const char* flag : {"-n", "--no-clobber"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args = NETWORK;
        // The flag goes to the front so that OUTPUT stays the last argument, which lets
        // args.back() be swapped for the link and the new file below.
        args.insert(args.begin(), flag);
        args.push_back((f.w / "in.wav").string());
        args.push_back((f.w / "out.wav").string());
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 3);
        EXPECT_TRUE(onefailureline(o.err));
        EXPECT_TRUE(slurptext(f.w / "out.wav") == "keep") << "OUTPUT was replaced";
        // A dangling link is something there too.
        fs::create_symlink("nowhere.wav", f.w / "link.wav");
        args.back() = (f.w / "link.wav").string();
        EXPECT_EQ(runcli(args).rc, 3);
        // Writing through the link would have created its target. An existence test that follows
        // links calls a dangling one absent, so it would not be enough for -n.
        EXPECT_FALSE(fs::exists(f.w / "nowhere.wav"));
        fs::remove(f.w / "link.wav");
        args.back() = (f.w / "new.wav").string();
        const outcome fresh = runcli(args);
        EXPECT_EQ(fresh.rc, 0) << fresh.err;
        EXPECT_TRUE(slurptext(f.w / "new.wav") == f.referencebytes) << "not the bytes of the file run";
        // Clears the way for the second flag, which must find new.wav absent again.
        fs::remove(f.w / "new.wav");
    }
    EXPECT_EQ(f.w.names(), (std::set<std::string>{"in.wav", "file.wav", "out.wav"}));
}

// As `nobody`, in a directory it may write: a file it may not write is
// refused as an ordinary open would refuse it, and one it may write is not.
TEST(replace, a_read_only_output_is_refused_to_an_unprivileged_user) {
    if (!isroot()) GTEST_SKIP() << "needs root to run the command as nobody";
    workdir w;
    // The other user has to pass through this directory to reach the two below it.
    fs::permissions(w.dir, fs::perms(0755));
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    const fs::path dir = w / "shared";
    const fs::path tmp = w / "tmp";
    for (const fs::path& d : {dir, tmp}) {
        fs::create_directory(d);
        // Replacing a file by rename needs write permission on the directory, not on the file. As
        // nobody owns this one, the refusals below must come from the file's own mode.
        ASSERT_EQ(::chown(d.c_str(), nobody, nogroup), 0);
        fs::permissions(d, fs::perms(0700));
    }
    writewav(dir / "in.wav", 8000, 1);
    ASSERT_EQ(::chown((dir / "in.wav").c_str(), nobody, nogroup), 0);
    const struct {
        const char* name;
        // The file belongs to the user who runs the command, so the owner bits decide: 0444 and
        // 0400 lack the write bit, 0644 has it.
        fs::perms mode;
        int rc;
    } rows[] = {{"mode 444", fs::perms(0444), 3}, {"mode 400", fs::perms(0400), 3}, {"mode 644", fs::perms(0644), 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writefile(dir / "out.wav", "keep", row.mode);
        ASSERT_EQ(::chown((dir / "out.wav").c_str(), nobody, nogroup), 0);
        launch l;
        l.args = {"-q", "--tap", "10ms", (dir / "in.wav").string(), (dir / "out.wav").string()};
        l.env = {"TMPDIR=" + tmp.string()};
        l.uid = nobody;
        l.gid = nogroup;
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        if (row.rc != 0) {
            EXPECT_TRUE(onefailureline(o.err));
            EXPECT_NE(o.err.find("out.wav"), std::string::npos) << o.err;
            EXPECT_TRUE(slurptext(dir / "out.wav") == "keep") << "OUTPUT was replaced";
        } else {
            EXPECT_EQ(readaudio(dir / "out.wav").channels, 1);
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(row.mode));
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(namesin(dir), (std::set<std::string>{"in.wav", "out.wav"}));
        // TMPDIR points here, so scratch files left behind by a refused or a finished run are
        // caught.
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(dir / "out.wav");
    }
}

}  // namespace
}  // namespace vaultrine::testing
