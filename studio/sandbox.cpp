/*
 * Turns a name from a request into an open descriptor, a written file or a list, with lookups that
 * start from one directory descriptor opened at construction. A name passes through checkname for
 * its spelling and then through beneath, where the kernel follows it. Failures are thrown as
 * refused with an HTTP status. prepare hands writefile an open parent directory and a bare last
 * name, so that the later steps look up no longer path. The reading and writing methods are const
 * and keep what they open in local owners.
 */
#include "studio/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace vaultrine::studio {

// Without the self test, `x = std::move(x)` would close the descriptor and then keep its stale
// number. The source is left at -1, so one object closes each number.
fd& fd::operator=(fd&& o) noexcept {
    if (this != &o) {
        if (n_ >= 0) ::close(n_);
        n_ = o.release();
    }
    return *this;
}

fd::~fd() {
    if (n_ >= 0) ::close(n_);
}

// Lets code that takes path names reach a file already opened and checked, even if its name in the
// folder has since been replaced. The path holds good while descriptor `n` stays open in this
// process.
std::string fdpath(int n) { return "/proc/self/fd/" + std::to_string(n); }

namespace {

// Resolves `name` beneath `dir`; -1 with errno set on failure. EXDEV (or
// ELOOP for a magic link) means the name tried to leave DIR.
int beneath(int dir, const std::string& name, int flags) {
    // Zeroed because openat2 rejects a mode other than 0 when no file is being created.
    open_how how{};
    // openat2 takes nothing but O_CLOEXEC and O_DIRECTORY beside O_PATH.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY));
    // The kernel applies these rules to each step of the path, symbolic links included, so a link
    // swapped in during the lookup is held to them too.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long rc;
    // EAGAIN means that a rename or mount running at the same time kept the kernel from vouching
    // for a ".." step met on the way, for example inside a link. Trying again settles it.
    do {
        rc = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    } while (rc < 0 && errno == EAGAIN);
    return static_cast<int>(rc);
}

// Call it straight after the failed open: it reads errno first, before building a message can
// change it.
[[noreturn]] void openfailed(const std::string& name) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) throw refused(404, "no file " + name + " in the folder");
    if (e == EXDEV || e == ELOOP) throw refused(403, name + " leads out of the folder");
    if (e == EACCES || e == EPERM) throw refused(403, "no permission to open " + name);
    if (e == ENOSYS) throw refused(500, "this kernel has no openat2 (Linux 5.6 or later is needed)");
    throw refused(403, "cannot open " + name + ": " + std::strerror(e));
}

// An empty `dir` stands for the top folder and adds no slash, since "/a.wav" would be an absolute
// name, which beneath's lookup refuses. "sub" and "a.wav" give "sub/a.wav".
std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

// An ordinary open, so DIR itself may be a link. From here on the descriptor counts, not the path:
// renaming the folder later does not change what is served.
sandbox::sandbox(const std::string& dir) : shown_(dir) {
    root_ = fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) throw std::runtime_error("cannot open the folder " + dir + ": " + std::strerror(errno));
}

// Works on the text alone and touches no file, so a name that passes may still not exist.
// "./a/./b.wav" becomes "a/b.wav", and "a/" becomes "a", because an empty part is let through at
// the end.
std::string sandbox::checkname(std::string_view name) {
    if (name.empty()) throw refused(400, "no file name given");
    if (name.size() > 1024) throw refused(400, "the file name is too long");
    // The system calls get c_str(), which ends at the first NUL: the name opened would be shorter
    // than the name checked.
    if (name.find('\0') != std::string_view::npos) throw refused(400, "a file name holds no NUL");
    if (name.front() == '/') throw refused(403, "absolute names are refused: name a file inside the folder");
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part == "..") throw refused(403, "'..' is refused: name a file inside the folder");
        if (part.empty() && slash != std::string_view::npos) throw refused(400, "a file name has no empty parts");
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Reached by names such as "." or "./", which hold no part that counts.
    if (out.empty()) throw refused(400, "no file name given");
    return out;
}

fd sandbox::openfile(std::string_view given) const {
    const std::string name = checkname(given);
    // Non-blocking, so that a FIFO does not hang the open; cleared below.
    fd f(beneath(root_.get(), name, O_RDONLY | O_NONBLOCK));
    if (!f) openfailed(name);
    struct stat st {};
    // Asks about the open descriptor, not the name, so the file checked is the file returned.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw refused(403, name + " is not a regular file");
    ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
    return f;
}

// "sub/x.wav" gives an open descriptor on "sub" and the name "x.wav". Whoever gets the place works
// relative to that descriptor, even if "sub" is renamed meanwhile.
place sandbox::prepare(std::string_view given, bool overwrite) const {
    const std::string name = checkname(given);
    const std::size_t slash = name.rfind('/');
    place p;
    p.name = slash == std::string::npos ? name : name.substr(slash + 1);
    if (p.name.front() == '.') throw refused(400, "a hidden name is refused: " + name);
    if (slash == std::string::npos) {
        // A duplicate, because the place closes its descriptor when it goes; handing out root_'s
        // own number would close the sandbox's folder.
        p.dir = fd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    } else {
        p.dir = fd(beneath(root_.get(), name.substr(0, slash), O_RDONLY | O_DIRECTORY));
        if (!p.dir) openfailed(name.substr(0, slash));
    }
    struct stat st {};
    // NOFOLLOW makes a link show up as a link and not as its target. Any failure here counts as
    // "no such file", and the write that follows reports what is really wrong.
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw refused(403, name + " is a link: it is not replaced");
        if (!S_ISREG(st.st_mode)) throw refused(403, name + " is not a regular file");
        if (!overwrite) throw refused(409, name + " exists (ask to overwrite it)");
    }
    return p;
}

void sandbox::writefile(std::string_view given, const std::string& bytes, bool overwrite) const {
    place p = prepare(given, overwrite);
    std::string temp;
    fd out;
    // O_EXCL makes each attempt create a new file or fail. A name already taken leads to the next
    // number; any other error ends the loop at once.
    for (int attempt = 0; !out && attempt < 100; ++attempt) {
        temp = "." + p.name + ".vaultrine-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        out = fd(::openat(p.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out && errno != EEXIST) break;
    }
    if (!out) throw refused(500, "cannot write in the folder: " + std::string(std::strerror(errno)));
    bool ok = true;
    // write() may take fewer bytes than asked, so `done` moves on by what was taken. Empty `bytes`
    // skip the loop and make an empty file.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data goes to disk before the file gets its final name, so that a crash does not leave
    // that name on missing content.
    ok = ok && ::fsync(out.get()) == 0;
    const int e = errno;
    out = fd();
    // Without overwrite, link() refuses an existing name: no clobbering race.
    ok = ok && (overwrite ? ::renameat(p.dir.get(), temp.c_str(), p.dir.get(), p.name.c_str())
                          : ::linkat(p.dir.get(), temp.c_str(), p.dir.get(), p.name.c_str(), 0)) == 0;
    // Saved before unlinkat, which may set errno itself. After a link the unlink drops the second
    // name, after a failure it drops the leftover, and after a rename it finds nothing.
    const int linked = errno;
    ::unlinkat(p.dir.get(), temp.c_str(), 0);
    if (!ok) {
        if (!overwrite && linked == EEXIST) throw refused(409, std::string(given) + " exists (ask to overwrite it)");
        throw refused(500, "cannot write " + std::string(given) + ": " + std::strerror(e ? e : linked));
    }
}

// Stops at `most` in the order the directories yield names and sorts afterwards, so a list cut
// short is not the alphabetically first part.
std::vector<entry> sandbox::list(std::size_t most) const {
    std::vector<entry> out;
    // Each directory opened afresh: a descriptor of its own, so that lists
    // made at once do not share a reading position.
    const std::function<void(const std::string&, int)> walk = [&](const std::string& at, int depth) {
        // A directory that cannot be opened is left out without an error, so one unreadable folder
        // does not spoil the list.
        fd own(beneath(root_.get(), at.empty() ? "." : at, O_RDONLY | O_DIRECTORY));
        DIR* d = own ? ::fdopendir(own.get()) : nullptr;
        if (d == nullptr) return;
        // The DIR now owns the descriptor and closedir closes it; keeping it in `own` as well
        // would close it twice.
        own.release();
        std::vector<std::string> subdirs;
        while (const dirent* e = ::readdir(d)) {
            if (out.size() >= most) break;
            const std::string name = e->d_name;
            if (name.empty() || name.front() == '.') continue;
            const std::string rel = joined(at, name);
            // A link counts only where it resolves inside DIR.
            fd f(beneath(root_.get(), rel, O_PATH));
            struct stat st {};
            // Entries that vanished since readdir, and links that lead out or nowhere, are passed
            // over here.
            if (!f || ::fstat(f.get(), &st) != 0) continue;
            struct stat self {};
            // `st` describes a link's target, so the entry itself is looked at too. Linked
            // directories are not entered, which keeps a link to a parent from sending the walk in
            // circles.
            const bool link = ::fstatat(::dirfd(d), e->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(self.st_mode);
            if (S_ISREG(st.st_mode)) {
                out.push_back({rel, static_cast<std::int64_t>(st.st_size),
                               static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
            } else if (S_ISDIR(st.st_mode) && !link && depth < 4) {
                subdirs.push_back(rel);
            }
        }
        ::closedir(d);
        // Walked after closedir, so going deeper holds no parent directory open. The top is depth
        // 0 and directories are entered down to depth 4: "a/b/c/d/x.wav" is listed,
        // "a/b/c/d/e/x.wav" is not.
        for (const std::string& sub : subdirs) {
            if (out.size() < most) walk(sub, depth + 1);
        }
    };
    walk("", 0);
    std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    return out;
}

}  // namespace vaultrine::studio
