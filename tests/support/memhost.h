// An in-memory host: files are byte vectors, the shared status file is a
// word-aligned buffer, the pause is only counted. It checks what the worker
// leaves behind (open files, live blocks, the mapping, calls on handles it
// does not hold) and can fail the k-th call of a kind. It can also model a
// small machine: a memory limit, and written files that fill up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/status.h"
#include "host/host.h"

namespace vaultrine::testing {

// Kinds of host call that can be made to fail. open is Openprivate and Open
// of an existing file, create Open of a new one, map Mapprivate.
enum class call { open, create, readshort, readerror, writeerror, alloc, seek, map, count };
inline constexpr int callkinds = static_cast<int>(call::count);

inline const char* nameof(call c) {
    switch (c) {
        case call::open: return "open";
        case call::create: return "create";
        case call::readshort: return "short read";
        case call::readerror: return "read error";
        case call::writeerror: return "write error";
        case call::alloc: return "allocation";
        case call::seek: return "seek";
        case call::map: return "map";
        case call::count: break;
    }
    return "?";
}

class memhost final : public host::services {
public:
    std::map<std::string, std::vector<std::uint8_t>> files;    // by path
    std::map<std::string, std::vector<std::uint8_t>> privates;  // files of T:
    std::vector<std::uint32_t> shared;                          // T:Vaultrine.shm, if not empty
    std::vector<std::string> printed;
    std::vector<std::pair<std::string, std::int32_t>> writes;  // every write: file, bytes (when logwrites)
    // every read that was not made to fail outright: file, bytes asked, bytes given (when logwrites)
    struct readcall {
        std::string name;
        std::int32_t asked;
        std::int32_t given;
        std::int64_t offset;  // of a Readat; -1 for a Read
    };
    std::vector<readcall> reads;
    // Whether files can be read by position (Readat), as regular files can;
    // false makes every file a pipe to Readat.
    bool positioned = true;
    // Called before and after every Readat, outside the host's lock, with its
    // offset: a test can hold one read back until another has been made.
    std::function<void(std::int64_t)> beforereadat;
    std::function<void(std::int64_t)> afterreadat;
    // A stream, as Readsome sees the file (a FIFO a controller feeds): with
    // a seed, pieces of irregular length, and now and then nothing yet; and
    // never past `streamed` bytes of it: a read there waits for release()
    // or Stopreads (and gives up after 10 s, setting `stalled`).
    std::uint32_t pieceseed = 0;
    std::size_t streamed = SIZE_MAX;
    bool stalled = false;
    void release(std::size_t bytes) {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        streamed += bytes;
        lock_.more.notify_all();
    }
    bool logwrites = true;
    // What processors() answers: 0 runs the serial driver, n the threaded one with n threads.
    std::int32_t cores = 0;
    std::int32_t delayed = 0;  // ticks paused

    // Fail the k-th call of a kind (1-based; 0: never). Counts what was reached.
    std::uint64_t failat[callkinds] = {};
    std::uint64_t reached[callkinds] = {};
    // With tracing, what each reached call was made on, in order: the file's
    // name ("T:" and the name for files of T:), or for allocations "cleared"
    // or "uncleared".
    bool tracing = false;
    std::vector<std::string> trace[callkinds];

    // A small machine: allocations beyond memorylimit live bytes fail, and a
    // write that would take a written file beyond filelimit bytes fails (-1).
    std::size_t memorylimit = std::size_t{1} << 31;
    std::size_t filelimit = SIZE_MAX;
    // Served for any existing-file name that `files` does not hold.
    const std::vector<std::uint8_t>* anysource = nullptr;

    std::size_t liveblocks() const { return blocks_.size(); }
    std::size_t openfiles() const { return handles_.size(); }
    bool mapped() const { return mapped_; }
    std::size_t sharedbytes() const { return sharedbytes_; }

    // The shared file: size in bytes, status record at 0 and text at 64 as the
    // controller library lays them out.
    void makeshared(std::uint32_t flags, std::size_t bytes = 128) {
        shared.assign((bytes + 3) / 4, 0);
        sharedbytes_ = bytes;
        shared[0] = flags;
    }
    std::uint32_t flags() const { return shared[0]; }
    std::int32_t progress() const { return static_cast<std::int32_t>(shared[1]); }
    std::int32_t total() const { return static_cast<std::int32_t>(shared[2]); }
    std::string text(std::size_t at = 64) const {
        const char* c = reinterpret_cast<const char*>(shared.data()) + at;
        return std::string(c, strnlen(c, sharedbytes_ - at));
    }

    host::handle Open(const char* name, std::int32_t mode) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        if (mode == host::MODE_OLDFILE) {
            if (fails(call::open, name)) return 0;
            auto it = files.find(name);
            if (it != files.end()) return add({&it->second, 0, false, name});
            if (anysource != nullptr) return add({const_cast<std::vector<std::uint8_t>*>(anysource), 0, false, name});
            return 0;
        }
        if (mode == host::MODE_NEWFILE) {
            if (fails(call::create, name)) return 0;
            for (const auto& [h, f] : handles_) {
                if (!f.writable && f.name == name) return 0;  // the open source
            }
            auto& data = files[name];
            data.clear();
            return add({&data, 0, true, name});
        }
        ++badcalls;
        return 0;
    }

    host::handle Openprivate(const char* name) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        const std::string label = std::string("T:") + name;
        if (fails(call::open, label)) return 0;
        auto it = privates.find(name);
        if (it == privates.end()) return 0;
        return add({&it->second, 0, false, label});
    }

    std::int32_t Read(host::handle fh, void* buffer, std::int32_t count) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        file* f = held(fh);
        if (f == nullptr || f->writable) {
            ++badcalls;
            return -1;
        }
        if (fails(call::readerror, f->name)) return -1;
        const std::size_t left = f->pos < f->data->size() ? f->data->size() - f->pos : 0;
        std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
        if (n > left) n = left;
        if (n > 0 && fails(call::readshort, f->name)) n /= 2;
        if (n > 0) std::memcpy(buffer, f->data->data() + f->pos, n);
        f->pos += n;
        if (logwrites) reads.push_back({f->name, count, static_cast<std::int32_t>(n), -1});
        return static_cast<std::int32_t>(n);
    }

    std::int32_t Readsome(host::handle fh, void* buffer, std::int32_t count, bool wait) override {
        std::unique_lock<std::recursive_mutex> hold(lock_.m);
        file* f = held(fh);
        if (f == nullptr || f->writable) {
            ++badcalls;
            return -1;
        }
        if (stopped_.count(fh) != 0) return -1;
        std::int32_t most = count;
        if (pieceseed != 0) {
            if (!seeded_) pieces_.seed(pieceseed);
            seeded_ = true;
            if (!wait && pieces_() % 4 == 0) return host::services::NOTHINGYET;
            most = 1 + static_cast<std::int32_t>(pieces_() % 40000);
        }
        while (f->pos >= streamed && f->pos < f->data->size()) {
            if (!wait) return host::services::NOTHINGYET;
            const bool woken = lock_.more.wait_for(hold, std::chrono::seconds(10), [&] {
                return f->pos < streamed || stopped_.count(fh) != 0;
            });
            if (!woken) stalled = true;
            if (!woken || stopped_.count(fh) != 0) return -1;
        }
        if (f->pos < streamed && streamed - f->pos < static_cast<std::size_t>(most)) {
            most = static_cast<std::int32_t>(streamed - f->pos);
        }
        return Read(fh, buffer, count < most ? count : most);
    }

    void Stopreads(host::handle fh) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        stopped_.insert(fh);
        lock_.more.notify_all();
    }

    // The same faults as Read, counted with its calls.
    std::int32_t Readat(host::handle fh, void* buffer, std::int32_t count, std::int64_t offset) override {
        if (beforereadat) beforereadat(offset);
        const std::int32_t got = readat(fh, buffer, count, offset);
        if (afterreadat) afterreadat(offset);
        return got;
    }

    std::int32_t Write(host::handle fh, const void* buffer, std::int32_t count) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        file* f = held(fh);
        if (f == nullptr || !f->writable) {
            ++badcalls;
            return -1;
        }
        if (fails(call::writeerror, f->name)) return -1;
        if (count <= 0) return 0;
        const auto n = static_cast<std::size_t>(count);
        if (f->pos + n > filelimit) return -1;  // the disc is full
        if (logwrites) writes.emplace_back(f->name, count);
        if (f->data->size() < f->pos + n) f->data->resize(f->pos + n);
        std::memcpy(f->data->data() + f->pos, buffer, n);
        f->pos += n;
        if (onwrite != nullptr) onwrite(*this, f->name);
        return count;
    }

    std::int32_t Seek(host::handle fh, std::int32_t position, std::int32_t mode) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        file* f = held(fh);
        if (f == nullptr) {
            ++badcalls;
            return -1;
        }
        if (fails(call::seek, f->name)) return -1;
        const auto before = static_cast<std::int64_t>(f->pos);
        const std::int64_t base = mode == host::OFFSET_BEGINNING ? 0
                                  : mode == host::OFFSET_END     ? static_cast<std::int64_t>(f->data->size())
                                                                 : before;
        const std::int64_t to = base + position;
        if (to < 0) return -1;
        f->pos = static_cast<std::size_t>(to);
        return static_cast<std::int32_t>(before);
    }

    void Close(host::handle fh) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        if (handles_.erase(fh) != 1) ++badcloses;
    }

    void* allocvec(std::size_t size, std::uint32_t flags) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        const bool clear = (flags & host::MEMF_CLEAR) != 0;
        if (fails(call::alloc, clear ? "cleared" : "uncleared")) return nullptr;
        const std::size_t bytes = size == 0 ? 1 : size;
        if (bytes > memorylimit || livebytes_ > memorylimit - bytes) return nullptr;
        auto* block = new (std::nothrow) std::uint8_t[bytes];
        if (block == nullptr) return nullptr;
        // Uncleared memory is filled with a pattern, so reliance on zeros shows.
        std::memset(block, clear ? 0 : 0xA5, bytes);
        blocks_.emplace(block, bytes);
        livebytes_ += bytes;
        return block;
    }

    void freevec(void* block) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        auto* b = static_cast<std::uint8_t*>(block);
        auto it = blocks_.find(b);
        if (it == blocks_.end()) {
            ++badfrees;
            return;
        }
        livebytes_ -= it->second;
        blocks_.erase(it);
        delete[] b;
    }

    void Delay(std::int32_t ticks) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        delayed += ticks;
    }
    void print(const char* text) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        printed.emplace_back(text);
    }
    std::int32_t processors() override { return cores; }

    host::sharedregion Mapprivate(const char* name) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        if (mapped_) ++badcalls;
        if (fails(call::map, std::string("T:") + name)) return {};
        if (shared.empty() || std::string(name) != sharedfilename_) return {};
        mapped_ = true;
        ++maps;
        return {shared.data(), sharedbytes_};
    }
    void Unmap(host::sharedregion region) override {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        if (region.base == nullptr) return;  // nothing was mapped
        if (!mapped_ || region.base != shared.data() || region.size != sharedbytes_) ++badcalls;
        mapped_ = false;
    }

    ~memhost() override {
        for (auto& [b, bytes] : blocks_) delete[] b;
    }

    // Called after every successful write, with the file's name.
    void (*onwrite)(memhost&, const std::string&) = nullptr;
    int badcloses = 0;
    int badfrees = 0;
    int badcalls = 0;  // calls on handles not held, reads of a written file and the like
    int maps = 0;      // successful Mapprivate calls

private:
    struct file {
        std::vector<std::uint8_t>* data;
        std::size_t pos;
        bool writable;
        std::string name;
    };

    std::int32_t readat(host::handle fh, void* buffer, std::int32_t count, std::int64_t offset) {
        const std::lock_guard<std::recursive_mutex> hold(lock_.m);
        file* f = held(fh);
        if (f == nullptr || f->writable || offset < 0) {
            ++badcalls;
            return -1;
        }
        if (!positioned) return -2;
        if (fails(call::readerror, f->name)) return -1;
        const std::size_t size = f->data->size();
        const std::size_t at = static_cast<std::uint64_t>(offset) < size ? static_cast<std::size_t>(offset) : size;
        std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
        if (n > size - at) n = size - at;
        if (n > 0 && fails(call::readshort, f->name)) n /= 2;
        if (n > 0) std::memcpy(buffer, f->data->data() + at, n);
        if (logwrites) reads.push_back({f->name, count, static_cast<std::int32_t>(n), offset});
        return static_cast<std::int32_t>(n);
    }

    bool fails(call c, const std::string& label) {
        const auto i = static_cast<int>(c);
        ++reached[i];
        if (tracing) trace[i].push_back(label);
        return failat[i] != 0 && reached[i] == failat[i];
    }

    file* held(host::handle fh) {
        auto it = handles_.find(fh);
        return it == handles_.end() ? nullptr : &it->second;
    }

    host::handle add(file f) {
        const host::handle h = next_++;
        handles_.emplace(h, std::move(f));
        return h;
    }

    std::map<host::handle, file> handles_;
    std::map<std::uint8_t*, std::size_t> blocks_;
    std::size_t livebytes_ = 0;
    host::handle next_ = 1;
    std::size_t sharedbytes_ = 0;
    bool mapped_ = false;
    const char* sharedfilename_ = "Vaultrine.shm";
    // The threaded driver reads and writes from threads of its own. A copy
    // of the host gets a lock of its own.
    struct lock {
        lock() = default;
        lock(const lock&) {}
        lock& operator=(const lock&) { return *this; }
        std::recursive_mutex m;
        std::condition_variable_any more;  // more of a stream released, or its reads stopped
    } lock_;
    std::set<host::handle> stopped_;
    std::minstd_rand pieces_;
    bool seeded_ = false;
};

}  // namespace vaultrine::testing
