#include "cli/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/failure.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace {

std::string why() { return std::strerror(errno); }

constexpr char STAGEPREFIX[] = ".vt.";

[[noreturn]] void outputfailure(const std::string& what) { throw failure(EXIT_OUTPUT, what); }

std::string dirname(const std::string& p) {
    const std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string basename(const std::string& p) {
    const std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Follows a chain of symbolic links to the name that is finally written.
// Only links of this user (or root) are followed: another user's link in a
// shared directory is a trap that would have us replace whatever it names.
std::string linktarget(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            outputfailure("cannot write " + path + ": " + at + " is another user's link, which is not followed");
        }
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
        if (n < 0) return at;
        to.resize(static_cast<std::size_t>(n));
        at = (to.front() == '/' || at.find('/') == std::string::npos) ? to : dirname(at) + "/" + to;
    }
    errno = ELOOP;
    outputfailure("cannot write " + path + ": " + why());
}

// The file-creation mask, without changing it (umask() would, for every thread).
mode_t currentumask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// ".vt.PID.XXXXXX": the pid tells a later run whether the owner is gone.
std::string randomname() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[6] = {};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        const auto t = static_cast<unsigned long long>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
                       static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(r));
        std::memcpy(r, &t, sizeof r);
    }
    std::string s = STAGEPREFIX + std::to_string(::getpid()) + ".";
    for (unsigned char c : r) s.push_back(digits[c % 36]);
    return s;
}

// An unnamed file in `dir`; -1 where the filesystem has no O_TMPFILE.
int unnamedfile(int dir) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    return -2;
}

void writeall(int fd, const char* at, std::size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) outputfailure("cannot write " + name + ": " + why());
        at += put;
        size -= static_cast<std::size_t>(put);
    }
}

}  // namespace

int openinput(const std::string& path, const std::function<bool()>& stop) {
    int fd;
    if (path == "-") {
        fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) throw failure(EXIT_INPUT, "cannot read standard input: " + why());
    } else {
        // A FIFO waits here for its writer; a stop signal ends the wait.
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR && !(stop && stop()));
        if (fd < 0 && errno == EINTR) throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written");
        if (fd < 0) throw failure(EXIT_INPUT, "cannot read " + path + ": " + why());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw failure(EXIT_INPUT, "cannot read " + path + ": a directory");
    }
    return fd;
}

product::product(const std::string& path, productrules rules, int spooldir, const std::function<bool()>& streams,
                 const std::function<bool()>& stop)
    : name_(path), noclobber_(rules.noclobber) {
    const bool noclobber = rules.noclobber;
    std::string where;  // OUTPUT's directory, as the user is told it
    if (path.empty()) outputfailure("an empty name for the output");
    if (path == "-") {
        stream_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (stream_ < 0) outputfailure("cannot write standard output: " + why());
    } else if (!rules.followlinks) {
        // Only ever a regular file replaced by name: a link swapped in later
        // is replaced itself (or, without clobbering, refused) at the link.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) outputfailure(path + " is a link, which is not followed");
            if (S_ISDIR(st.st_mode)) outputfailure(path + " is a directory; give a file name");
            if (!S_ISREG(st.st_mode)) outputfailure(path + " is not a regular file");
            if (noclobber) outputfailure(path + " exists (and --no-clobber keeps it)");
            exists_ = true;
            mode_ = st.st_mode & 07777;
            group_ = st.st_gid;
        }
        where = dirname(path);
        dir_ = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) outputfailure("cannot write in " + where + ": " + why());
        leaf_ = basename(path);
        if (leaf_.empty() || leaf_ == "." || leaf_ == "..") outputfailure(path + " names no file");
        controller::removestalesoon(dir_, STAGEPREFIX);
        if (exists_ && ::faccessat(dir_, leaf_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
            outputfailure("cannot write " + path + ": " + why());
        }
    } else {
        struct stat named {};
        // A dangling link is something there too.
        if (noclobber && ::lstat(path.c_str(), &named) == 0) outputfailure(path + " exists (and --no-clobber keeps it)");
        const std::string target = linktarget(path);
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) outputfailure(path + " is a directory; give a file name");
            if (noclobber) outputfailure(path + " exists (and --no-clobber keeps it)");
            if (!S_ISREG(st.st_mode)) {
                // A FIFO or a device: its reader gets the result as it is made.
                // A FIFO waits here for its reader; a stop signal ends the wait.
                do {
                    stream_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
                } while (stream_ < 0 && errno == EINTR && !(stop && stop()));
                if (stream_ < 0 && errno == EINTR) throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written");
                if (stream_ < 0) outputfailure("cannot write " + path + ": " + why());
            } else {
                exists_ = true;
                mode_ = st.st_mode & 07777;
                group_ = st.st_gid;
            }
        }
        if (stream_ < 0) {
            where = dirname(target);
            dir_ = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir_ < 0) outputfailure("cannot write in " + where + ": " + why());
            leaf_ = basename(target);
            if (leaf_.empty() || leaf_ == "." || leaf_ == "..") outputfailure(path + " names no file");
            // What runs killed while they put a file here left behind.
            controller::removestalesoon(dir_, STAGEPREFIX);
            // Refused as an ordinary open for writing would refuse it.
            if (exists_ && ::faccessat(dir_, leaf_.c_str(), W_OK, AT_EACCESS) != 0) {
                outputfailure("cannot write " + path + ": " + why());
            }
        }
    }
    if (stream_ >= 0 && ::isatty(stream_) == 1) {
        // Samples on a screen help no one, and may leave it in a strange state.
        outputfailure((path == "-" ? std::string("standard output") : path) +
                      " is a terminal: send the audio to a file or a pipe (> out.wav, | play -)");
    }
    if (stream_ >= 0 && path == "-") {
        // Standard output on a file of its own (> out.flac): written in
        // place from where it stands, so a header may still be finished by
        // seeking back; appending (>>) writes only at the end. The shell
        // opened it for writing only: the same file again, through our own
        // descriptor's link, reads back too.
        struct stat st {}, again {};
        const int flags = ::fcntl(stream_, F_GETFL);
        const off_t at = ::lseek(stream_, 0, SEEK_CUR);
        if (::fstat(stream_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 && at >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(stream_);
            fd_ = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ >= 0 && ::fstat(fd_, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
                direct_ = true;
                seekable_ = true;
                base_ = at;
                return;
            }
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    if (stream_ >= 0 && streams && streams()) {
        direct_ = true;
        return;
    }
    if (stream_ >= 0) {
        // A format that must be finished by seeking: the whole result first.
        fd_ = unnamedfile(spooldir);
        if (fd_ < 0) {
            // The private directory is ours alone: a plain name there is safe.
            const std::string name = randomname();
            fd_ = ::openat(spooldir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) ::unlinkat(spooldir, name.c_str(), 0);
        }
        if (fd_ < 0) outputfailure("cannot make a temporary for " + path + ": " + why());
        return;
    }
    fd_ = unnamedfile(dir_);
    if (fd_ == -2) outputfailure("cannot write in " + where + ": " + why());
    if (fd_ < 0) {
        // No unnamed files here: the temporary gets its name inside a
        // directory of our own, where no one else can swap it.
        stage("cannot write in " + where);
        fd_ = ::openat(stage_, "result", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) outputfailure("cannot write in " + where + ": " + why());
        named_ = true;
    }
}

void product::stage(const std::string& failing) {
    for (int tries = 0; stage_ < 0; ++tries) {
        stagename_ = randomname();
        if (::mkdirat(dir_, stagename_.c_str(), 0700) != 0) {
            if (errno == EEXIST && tries < 100) continue;
            outputfailure(failing + ": " + why());
        }
        stage_ = ::openat(dir_, stagename_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // Ours, as made: not a directory someone put under the name meanwhile;
        // locked while it lives, so that no other run takes it for stale.
        if (stage_ < 0 || ::fstat(stage_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
            ::flock(stage_, LOCK_EX | LOCK_NB) != 0) {
            if (stage_ >= 0) ::close(stage_);
            stage_ = -1;
            outputfailure(failing + ": its directory changed under us");
        }
    }
}

void product::unstage() {
    if (stage_ < 0) return;
    struct stat mine {}, there {};
    if (::fstat(stage_, &mine) == 0 && ::fstatat(dir_, stagename_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
        ::unlinkat(dir_, stagename_.c_str(), AT_REMOVEDIR);
    }
    ::close(stage_);
    stage_ = -1;
}

product::~product() {
    // Standard output's file as it was before us: what the shell left.
    if (seekable_ && !done_ && ::ftruncate(fd_, base_) != 0) {
        // What ended the run is what the user is told.
    }
    if (named_ && !done_ && stage_ >= 0) ::unlinkat(stage_, "result", 0);
    unstage();
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
    if (stream_ >= 0) ::close(stream_);
}

void product::seal(off_t size) {
    if (direct_) {
        sealed_ = true;  // the encoder counted what went out
        written_ = size;
        return;
    }
    if (stream_ < 0 && ::fsync(fd_) != 0) outputfailure("cannot write " + name_ + ": " + why());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) outputfailure("cannot write " + name_ + ": " + why());
    if (st.st_size != size) {
        outputfailure("cannot write " + name_ + ": the file system kept " + std::to_string(st.st_size) + " of " +
                      std::to_string(size) + " bytes");
    }
    sealed_ = true;
}

void product::commit() {
    if (!sealed_ || done_) outputfailure("internal: " + name_ + " put in place unsealed");
    if (direct_) {
        // Leave the descriptor where a writer front to back would have.
        if (seekable_) ::lseek(stream_, base_ + written_, SEEK_SET);
        done_ = true;
        return;
    }
    if (stream_ >= 0) {
        char buf[1 << 16];
        off_t at = 0;
        for (;;) {
            const ssize_t got = ::pread(fd_, buf, sizeof buf, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) outputfailure("cannot write " + name_ + ": " + why());
            if (got == 0) break;
            writeall(stream_, buf, static_cast<std::size_t>(got), name_);
            at += got;
        }
        done_ = true;
        return;
    }
    static const mode_t mask = currentumask();
    if (::fchmod(fd_, exists_ ? mode_ : (0666 & ~mask)) != 0) outputfailure("cannot write " + name_ + ": " + why());
    if (exists_ && ::fchown(fd_, static_cast<uid_t>(-1), group_) != 0) {
        // A group the user may not give stays the user's own.
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!named_) {
        // A new OUTPUT needs no other name: link it straight in.
        if (::linkat(AT_FDCWD, self.c_str(), dir_, leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            done_ = true;
            return verify();
        }
        // Made while we ran: kept, as it would have been at the start.
        if (errno == EEXIST && noclobber_) outputfailure(name_ + " exists (and --no-clobber keeps it)");
        if (errno != EEXIST) outputfailure("cannot put " + name_ + " in place: " + why());
        // Replacing: the file gets a name in a directory of our own, then moves.
        stage("cannot put " + name_ + " in place");
        if (::linkat(AT_FDCWD, self.c_str(), stage_, "result", AT_SYMLINK_FOLLOW) != 0) {
            outputfailure("cannot put " + name_ + " in place: " + why());
        }
    }
    const bool placed = noclobber_ ? ::linkat(stage_, "result", dir_, leaf_.c_str(), 0) == 0
                                   : ::renameat(stage_, "result", dir_, leaf_.c_str()) == 0;
    const int e = errno;
    ::unlinkat(stage_, "result", 0);
    unstage();
    if (!placed) {
        if (e == EEXIST && noclobber_) outputfailure(name_ + " exists (and --no-clobber keeps it)");
        errno = e;
        outputfailure("cannot put " + name_ + " in place: " + why());
    }
    done_ = true;
    verify();
}

void product::verify() const {
    struct stat mine {}, there {};
    if (::fstat(fd_, &mine) != 0 || ::fstatat(dir_, leaf_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) {
        outputfailure(name_ + " was changed by someone else while it was put in place");
    }
}

}  // namespace vaultrine::cli
