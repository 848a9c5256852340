// The POSIX host's reads: by position, against a regular file and a pipe;
// what a read keeps when an error follows; the reads of a stream that say
// "nothing yet" and can be stopped.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/posix_host.h"

namespace vaultrine::host {
namespace {

// Checks that a positioned read leaves the handle's own position alone. On a pipe, which has no
// positions, it must return -2 and consume nothing, so a plain Read afterwards still gets all the
// bytes.
TEST(posixhost, readat_reads_where_asked_and_leaves_the_position_to_read) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("readat-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << "0123456789";
    posixhost os;
    const handle fh = os.Open(path.c_str(), MODE_OLDFILE);
    ASSERT_NE(fh, 0);
    char buf[16] = {};
    EXPECT_EQ(os.Readat(fh, buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // Ten bytes less offset 6 leave 4, so asking for 8 gives 4; offset 20 lies past the end and
    // gives 0.
    EXPECT_EQ(os.Readat(fh, buf, 8, 6), 4) << "fewer only at the end of the file";
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(os.Readat(fh, buf, 4, 20), 0);
    EXPECT_EQ(os.Read(fh, buf, 3), 3) << "the position is where it was";
    EXPECT_EQ(std::string(buf, 3), "012");
    os.Close(fh);
    std::filesystem::remove(path);
}

TEST(posixhost, readat_on_a_pipe_says_it_cannot_and_takes_nothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    const std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
    posixhost os;
    const handle fh = os.Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(fh, 0);
    char buf[8] = {};
    EXPECT_EQ(os.Readat(fh, buf, 3, 0), -2);
    // The write end is already closed, so a request for 8 meets the end of the pipe after 3 bytes.
    EXPECT_EQ(os.Read(fh, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    os.Close(fh);
    ::close(fds[0]);
}

// Memory read through /proc/self/mem up to a page that is not mapped: the
// bytes before the error are what a read gives, in turn and by position;
// only the next read fails.
TEST(posixhost, a_read_keeps_what_came_before_an_error) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Low enough for Seek's 32-bit positions.
    auto* const base = reinterpret_cast<char*>(std::uintptr_t{0x31000000});
    void* mem = ::mmap(base, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mem != base) GTEST_SKIP() << "no memory at a fixed low address";
    std::memset(mem, 'm', static_cast<std::size_t>(page));  // and the page after it is not mapped
    const std::int32_t start = 0x31000000 + static_cast<std::int32_t>(page) - 100;
    posixhost os;
    const handle fh = os.Open("/proc/self/mem", MODE_OLDFILE);
    ASSERT_NE(fh, 0);
    char buf[300] = {};
    EXPECT_EQ(os.Readat(fh, buf, 300, start), 100);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'm'));
    EXPECT_EQ(os.Readat(fh, buf, 300, start + 100), -1);
    ASSERT_GE(os.Seek(fh, start, OFFSET_BEGINNING), 0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(os.Read(fh, buf, 300), 100);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'm'));
    EXPECT_EQ(os.Read(fh, buf, 300), -1);
    os.Close(fh);
    ::munmap(mem, static_cast<std::size_t>(page));
}

// A pipe read by Readsome: what is there at once, "nothing yet" without
// waiting, the end once the writer is gone; a wait ended from another
// thread by Stopreads, after which every read fails at once.
TEST(posixhost, readsome_takes_what_a_stream_has_and_can_be_stopped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posixhost os;
    const std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
    const handle fh = os.Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(fh, 0);
    char buf[64] = {};
    EXPECT_EQ(os.Readsome(fh, buf, 64, false), services::NOTHINGYET);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    EXPECT_EQ(os.Readsome(fh, buf, 64, true), 3) << "a short read is data";
    EXPECT_EQ(std::string(buf, 3), "abc");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(fds[1], "de", 2), 2);
    });
    EXPECT_EQ(os.Readsome(fh, buf, 64, true), 2) << "it waits for data";
    writer.join();
    EXPECT_EQ(os.Read(fh, buf, 0), 0);

    const auto begun = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        os.Stopreads(fh);
    });
    EXPECT_EQ(os.Readsome(fh, buf, 64, true), -1) << "a stopped wait";
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    ASSERT_EQ(::write(fds[1], "f", 1), 1);
    EXPECT_EQ(os.Readsome(fh, buf, 64, false), -1) << "stopped for good";
    os.Close(fh);

    // A second descriptor of the pipe, and the end once the writer is gone;
    // Read still waits for whole counts on the stream, which it keeps unblocked.
    const handle again = os.Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(again, 0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(fds[1], "ghi", 3), 3);
        ::close(fds[1]);
    });
    EXPECT_EQ(os.Read(again, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "fghi");
    late.join();
    EXPECT_EQ(os.Readsome(again, buf, 64, true), 0) << "the end";
    os.Close(again);
    ::close(fds[0]);
}

// A FIFO that no writer ever opened has ended, for Read and Readsome alike:
// neither waits for one.
TEST(posixhost, a_fifo_without_a_writer_has_ended) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("nowriter-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    posixhost os;
    const handle fh = os.Open(path.c_str(), MODE_OLDFILE);
    ASSERT_NE(fh, 0);
    char buf[8];
    EXPECT_EQ(os.Readsome(fh, buf, 8, true), 0);
    EXPECT_EQ(os.Read(fh, buf, 8), 0);
    os.Close(fh);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vaultrine::host
