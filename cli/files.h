// The files a user names, opened once and used only through descriptors.
//
// INPUT is opened once and read through that descriptor alone. A product
// (OUTPUT, the plot) is written into an unnamed temporary in its directory
// (O_TMPFILE; an exclusive hidden name where the filesystem lacks it), made
// complete and durable, and only then linked into place relative to the
// directory's descriptor. A link as OUTPUT has its target replaced; an
// existing file keeps its mode and, where the user may set it, its group. A
// FIFO, a device or standard output gets the result as it is made where its
// format can be written front to back (standard output on a file always can),
// else once it is complete.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vaultrine::cli {

// Opens INPUT ("-": standard input) for reading; waiting for a FIFO's writer
// ends when `stop` says so. Throws failure(EXIT_INPUT).
int openinput(const std::string& path, const std::function<bool()>& stop = {});

// How a product treats what stands at its name.
struct productrules {
    bool noclobber = false;   // anything at the name is refused, then and at the moment of the link
    bool followlinks = true;  // a link at the name has its target replaced; off: a link is refused
                              // and never followed, and the name is only ever replaced, not opened
    productrules(bool refuseexisting = false, bool follow = true) : noclobber(refuseexisting), followlinks(follow) {}
};

class product {
public:
    // `path` "-" is standard output. A target that is not a regular file is
    // written directly where `streams` says its format can be; else its
    // temporary is made in `spooldir`, a private directory. Throws
    // failure(EXIT_OUTPUT) when the target cannot be written, or exists and
    // `rules` refuse it. Waiting for a FIFO's reader ends when `stop` says
    // so: failure(EXIT_INTERRUPTED).
    product(const std::string& path, productrules rules, int spooldir, const std::function<bool()>& streams = {},
            const std::function<bool()>& stop = {});
    product(const product&) = delete;
    product& operator=(const product&) = delete;
    ~product();  // discards whatever was not put in place

    const std::string& name() const { return name_; }
    // Where to write: the temporary, read and write, seekable; or, direct(),
    // the stream itself.
    int fd() const { return direct_ && !seekable_ ? stream_ : fd_; }
    bool direct() const { return direct_; }
    // Direct, and a file that may be written anywhere from base() on.
    bool seekable() const { return seekable_; }
    off_t base() const { return base_; }

    // Makes the temporary durable and checks that it holds `size` bytes.
    // Throws failure(EXIT_OUTPUT).
    void seal(off_t size);
    // Puts it in place (a sealed product only). Throws failure(EXIT_OUTPUT).
    void commit();

private:
    void stage(const std::string& failing);  // makes stage_, a directory of our own beside the target
    void unstage();
    void verify() const;      // the name now holds our file

    std::string name_;      // as the user gave it
    std::string leaf_;      // the name inside dir_ that is replaced
    int dir_ = -1;          // the target's directory
    int fd_ = -1;           // the temporary, or standard output's file opened again
    int stream_ = -1;       // a non-regular target
    bool direct_ = false;   // written as the result is made, not at commit
    bool seekable_ = false;
    off_t base_ = 0;
    off_t written_ = 0;
    bool named_ = false;    // the temporary has a name, "result" in stage_ (no O_TMPFILE here)
    int stage_ = -1;
    std::string stagename_;
    bool noclobber_ = false;
    bool exists_ = false;   // the target exists: keep its mode and group
    mode_t mode_ = 0;
    gid_t group_ = 0;
    bool sealed_ = false;
    bool done_ = false;
};

}  // namespace vaultrine::cli
