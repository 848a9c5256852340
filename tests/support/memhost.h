// An in-memory host: files are byte vectors, the shared status file is a
// word-aligned buffer, the pause is only counted. It checks what the worker
// leaves behind (open files, live blocks) and can fail the k-th call of a kind.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/status.h"
#include "host/host.h"

namespace vaultrine::testing {

enum class call { open, create, readshort, readerror, writeerror, alloc, count };

class memhost final : public host::services {
public:
    std::map<std::string, std::vector<std::uint8_t>> files;    // by path
    std::map<std::string, std::vector<std::uint8_t>> privates;  // files of T:
    std::vector<std::uint32_t> shared;                          // T:Vaultrine.shm, if not empty
    std::vector<std::string> printed;
    std::vector<std::pair<std::string, std::int32_t>> writes;  // every write: file, bytes
    std::int32_t delayed = 0;  // ticks paused

    // Fail the k-th call of a kind (1-based; 0: never). Counts what was reached.
    std::uint64_t failat[static_cast<int>(call::count)] = {};
    std::uint64_t reached[static_cast<int>(call::count)] = {};

    std::size_t liveblocks() const { return blocks_.size(); }
    std::size_t openfiles() const { return handles_.size(); }
    bool mapped() const { return mapped_; }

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
        if (mode == host::MODE_OLDFILE) {
            if (fails(call::open)) return 0;
            auto it = files.find(name);
            if (it == files.end()) return 0;
            return add({&it->second, 0, false, name});
        }
        if (mode == host::MODE_NEWFILE) {
            if (fails(call::create)) return 0;
            for (const auto& [h, f] : handles_) {
                if (!f.writable && f.name == name) return 0;  // the open source
            }
            auto& data = files[name];
            data.clear();
            return add({&data, 0, true, name});
        }
        return 0;
    }

    host::handle Openprivate(const char* name) override {
        if (fails(call::open)) return 0;
        auto it = privates.find(name);
        if (it == privates.end()) return 0;
        return add({&it->second, 0, false, std::string("T:") + name});
    }

    std::int32_t Read(host::handle fh, void* buffer, std::int32_t count) override {
        file& f = handles_.at(fh);
        if (fails(call::readerror)) return -1;
        const std::size_t left = f.pos < f.data->size() ? f.data->size() - f.pos : 0;
        std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
        if (n > left) n = left;
        if (n > 0 && fails(call::readshort)) n /= 2;
        if (n > 0) std::memcpy(buffer, f.data->data() + f.pos, n);
        f.pos += n;
        return static_cast<std::int32_t>(n);
    }

    std::int32_t Write(host::handle fh, const void* buffer, std::int32_t count) override {
        file& f = handles_.at(fh);
        if (fails(call::writeerror)) return -1;
        if (count <= 0) return 0;
        writes.emplace_back(f.name, count);
        const auto n = static_cast<std::size_t>(count);
        if (f.data->size() < f.pos + n) f.data->resize(f.pos + n);
        std::memcpy(f.data->data() + f.pos, buffer, n);
        f.pos += n;
        if (onwrite != nullptr) onwrite(*this, f.name);
        return count;
    }

    std::int32_t Seek(host::handle fh, std::int32_t position, std::int32_t mode) override {
        file& f = handles_.at(fh);
        const auto before = static_cast<std::int64_t>(f.pos);
        const std::int64_t base = mode == host::OFFSET_BEGINNING ? 0
                                  : mode == host::OFFSET_END     ? static_cast<std::int64_t>(f.data->size())
                                                                 : before;
        const std::int64_t to = base + position;
        if (to < 0) return -1;
        f.pos = static_cast<std::size_t>(to);
        return static_cast<std::int32_t>(before);
    }

    void Close(host::handle fh) override {
        if (handles_.erase(fh) != 1) ++badcloses;
    }

    void* allocvec(std::size_t size, std::uint32_t flags) override {
        if (fails(call::alloc)) return nullptr;
        if (size > (std::size_t{1} << 31)) return nullptr;
        auto* block = new (std::nothrow) std::uint8_t[size == 0 ? 1 : size];
        if (block == nullptr) return nullptr;
        // Uncleared memory is filled with a pattern, so reliance on zeros shows.
        std::memset(block, (flags & host::MEMF_CLEAR) != 0 ? 0 : 0xA5, size);
        blocks_.insert(block);
        return block;
    }

    void freevec(void* block) override {
        auto* b = static_cast<std::uint8_t*>(block);
        if (blocks_.erase(b) != 1) {
            ++badfrees;
            return;
        }
        delete[] b;
    }

    void Delay(std::int32_t ticks) override { delayed += ticks; }
    void print(const char* text) override { printed.emplace_back(text); }

    host::sharedregion Mapprivate(const char* name) override {
        if (shared.empty() || std::string(name) != sharedfilename_) return {};
        mapped_ = true;
        return {shared.data(), sharedbytes_};
    }
    void Unmap(host::sharedregion) override { mapped_ = false; }

    ~memhost() override {
        for (auto* b : blocks_) delete[] b;
    }

    // Called after every successful write, with the file's name.
    void (*onwrite)(memhost&, const std::string&) = nullptr;
    int badcloses = 0;
    int badfrees = 0;

private:
    struct file {
        std::vector<std::uint8_t>* data;
        std::size_t pos;
        bool writable;
        std::string name;
    };

    bool fails(call c) {
        const auto i = static_cast<int>(c);
        ++reached[i];
        return failat[i] != 0 && reached[i] == failat[i];
    }

    host::handle add(file f) {
        const host::handle h = next_++;
        handles_.emplace(h, std::move(f));
        return h;
    }

    std::map<host::handle, file> handles_;
    std::set<std::uint8_t*> blocks_;
    host::handle next_ = 1;
    std::size_t sharedbytes_ = 0;
    bool mapped_ = false;
    const char* sharedfilename_ = "Vaultrine.shm";
};

}  // namespace vaultrine::testing
