// DIR, the one place the studio lists, reads and writes: every name a request
// gives is resolved beneath DIR's descriptor by the kernel (openat2 with
// RESOLVE_BENEATH), so no link or ".." leads out of it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vaultrine::studio {

// A request the studio turns down: an HTTP status and one line for the user.
struct refused : std::runtime_error {
    int status;
    refused(int s, const std::string& what) : std::runtime_error(what), status(s) {}
};

// An owned file descriptor.
class fd {
public:
    fd() = default;
    explicit fd(int n) : n_(n) {}
    fd(fd&& o) noexcept : n_(o.release()) {}
    fd& operator=(fd&& o) noexcept;
    fd(const fd&) = delete;
    fd& operator=(const fd&) = delete;
    ~fd();
    int get() const { return n_; }
    int release() {
        const int n = n_;
        n_ = -1;
        return n;
    }
    explicit operator bool() const { return n_ >= 0; }

private:
    int n_ = -1;
};

// The name by which this process reaches an open descriptor.
std::string fdpath(int n);

struct entry {
    std::string name;  // relative to DIR, with '/'
    std::int64_t size = 0;
    double mtime = 0;  // seconds since the epoch
};

// A directory of DIR and a name in it, for a file about to be written.
struct place {
    fd dir;
    std::string name;
};

class sandbox {
public:
    explicit sandbox(const std::string& dir);  // throws std::runtime_error
    const std::string& shown() const { return shown_; }
    int root() const { return root_.get(); }

    // Refuses (400) an empty or absolute name, a ".." or empty part, a NUL,
    // and names beyond 1024 bytes; returns the name without "./" parts.
    static std::string checkname(std::string_view name);

    // Opens a regular file beneath DIR for reading (404 when there is none,
    // 403 when the name leads out of DIR or is not a regular file).
    fd openfile(std::string_view name) const;

    // The directory a new file `name` goes into, opened beneath DIR; refuses
    // a name that is a link or not a regular file, and, without `overwrite`,
    // one that exists (409).
    place prepare(std::string_view name, bool overwrite) const;

    // Writes `bytes` as `name` through a hidden temporary file and a rename in
    // its directory: never a half file, never through a link.
    void writefile(std::string_view name, const std::string& bytes, bool overwrite) const;

    // Regular files beneath DIR (links only where they stay inside), hidden
    // names skipped; at most `most` of them, sorted by name.
    std::vector<entry> list(std::size_t most) const;

private:
    fd root_;
    std::string shown_;
};

}  // namespace vaultrine::studio
