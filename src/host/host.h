// Host services: the only door from the worker to the operating system.
//
// The worker needs plain files, blocks of memory, a timed pause, console text
// and the controller's shared status file, and nothing else. Every caller goes
// through this interface, so tests and the fuzzer can run the whole worker
// in-process against an in-memory host, and fault injection can fail any call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultrine::host {

// A file handle; 0 is "no file".
using handle = std::int32_t;

inline constexpr std::int32_t MODE_OLDFILE = 1005;  // open an existing file for reading
inline constexpr std::int32_t MODE_NEWFILE = 1006;  // create, or truncate, for writing
inline constexpr std::int32_t OFFSET_BEGINNING = -1;
inline constexpr std::int32_t OFFSET_CURRENT = 0;
inline constexpr std::int32_t OFFSET_END = 1;

inline constexpr std::uint32_t MEMF_PUBLIC = 1;
inline constexpr std::uint32_t MEMF_CLEAR = 65536;

// Ticks of the pause clock per second.
inline constexpr std::int32_t TICKS_PER_SECOND = 50;

// A piece of memory shared with the controller; size 0 means "not mapped".
struct sharedregion {
    void* base = nullptr;
    std::size_t size = 0;
};

class services {
public:
    virtual ~services() = default;

    // Opens `name` with MODE_OLDFILE or MODE_NEWFILE; 0 on failure. Creating a
    // file that is one the worker already holds (the open source, the mapped
    // status file) fails, so the worker never truncates what it still reads.
    virtual handle Open(const char* name, std::int32_t mode) = 0;

    // Opens a file of the controller's private directory (T:) for reading.
    // Refused (0) unless it is a regular file, reached without a symbolic
    // link, owned by the worker's effective user, and not writable by group
    // or others.
    virtual handle Openprivate(const char* name) = 0;

    // Reads up to `count` bytes; fewer at end of file or where an error
    // follows (what came before it is kept), -1 when the error comes first.
    virtual std::int32_t Read(handle fh, void* buffer, std::int32_t count) = 0;

    // Reads up to `count` bytes `offset` bytes into the file, without moving
    // its position; fewer at end of file or before an error, -1 on error,
    // and -2 where the file cannot be read by position (a pipe, or a host
    // without the call). Unlike every other file call, it may come from two
    // threads at once.
    virtual std::int32_t Readat(handle, void*, std::int32_t, std::int64_t) { return -2; }

    // Reads what the file has now, up to `count` bytes: at least one byte,
    // 0 at end of file, -1 on error. A stream (a pipe, a FIFO) may have
    // nothing yet: then, with `wait`, it waits for some, and without it
    // returns NOTHINGYET at once. Once Stopreads has been called for the
    // file, it returns -1 at once, and so does one that is waiting. A host
    // without streams reads the whole count.
    static constexpr std::int32_t NOTHINGYET = -3;
    virtual std::int32_t Readsome(handle fh, void* buffer, std::int32_t count, bool /*wait*/) {
        return Read(fh, buffer, count);
    }
    // Ends every Readsome of `fh`, now and later; from another thread than
    // the one reading.
    virtual void Stopreads(handle) {}

    // Writes all `count` bytes and returns count, or -1.
    virtual std::int32_t Write(handle fh, const void* buffer, std::int32_t count) = 0;

    // Moves the position; returns the position before the move, or -1.
    virtual std::int32_t Seek(handle fh, std::int32_t position, std::int32_t mode) = 0;

    virtual void Close(handle fh) = 0;

    // A block of `size` bytes, zeroed when `flags` holds MEMF_CLEAR; null on failure.
    virtual void* allocvec(std::size_t size, std::uint32_t flags) = 0;
    virtual void freevec(void* block) = 0;

    // Pauses for `ticks` fiftieths of a second.
    virtual void Delay(std::int32_t ticks) = 0;

    // Prints `text` on the console, at once; a text that cannot be written is dropped.
    virtual void print(const char* text) = 0;

    // Maps a file of the private directory shared, read and write, under the
    // same rules as Openprivate; an empty region on failure.
    virtual sharedregion Mapprivate(const char* name) = 0;
    virtual void Unmap(sharedregion region) = 0;

    // How many processors the worker may run on, so how many threads it
    // keeps busy. 0 asks for the serial driver: one thread, every call in
    // the order of the reference (test hosts only). With a count, the file
    // calls of the source and of the destination come from threads of their
    // own, one thread each (but for Readat, and Stopreads from the thread
    // that ends the job), while others may allocate or print.
    virtual std::int32_t processors() = 0;
};

}  // namespace vaultrine::host
