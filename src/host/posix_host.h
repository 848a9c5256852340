// Host services on POSIX: files by descriptor, malloc'd blocks, nanosleep,
// standard output, and the private directory T: named by TMPDIR.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

namespace vaultrine::host {

// The directory T:: $TMPDIR when it is set and not empty, else /tmp.
std::string privatedir();

class posixhost final : public services {
public:
    posixhost();
    posixhost(const posixhost&) = delete;
    posixhost& operator=(const posixhost&) = delete;
    ~posixhost() override;

    handle Open(const char* name, std::int32_t mode) override;
    handle Openprivate(const char* name) override;
    std::int32_t Read(handle fh, void* buffer, std::int32_t count) override;
    std::int32_t Readat(handle fh, void* buffer, std::int32_t count, std::int64_t offset) override;
    std::int32_t Readsome(handle fh, void* buffer, std::int32_t count, bool wait) override;
    void Stopreads(handle fh) override;
    std::int32_t Write(handle fh, const void* buffer, std::int32_t count) override;
    std::int32_t Seek(handle fh, std::int32_t position, std::int32_t mode) override;
    void Close(handle fh) override;
    void* allocvec(std::size_t size, std::uint32_t flags) override;
    void freevec(void* block) override;
    void Delay(std::int32_t ticks) override;
    void print(const char* text) override;
    sharedregion Mapprivate(const char* name) override;
    void Unmap(sharedregion region) override;
    std::int32_t processors() override;

private:
    struct fileid {
        unsigned long long dev;
        unsigned long long ino;
        int fd;  // -1 for a mapping
        void* base;
    };
    bool held(unsigned long long dev, unsigned long long ino) const;
    void forget(int fd, void* base);

    // What ends a file's waiting reads: an eventfd, made on its first Readsome.
    struct stopper {
        handle fh;
        int wake;  // -1: none could be had
        bool stopped;
    };
    static constexpr int STOPPED = -2;
    // The eventfd of fh's waits, -1 for none, or STOPPED.
    int wakefor(handle fh);

    std::vector<fileid> held_;
    std::mutex stopm_;  // stoppers_ are shared by the reading thread and the one that stops it
    std::vector<stopper> stoppers_;
};

}  // namespace vaultrine::host
