// The POSIX host's reads by position, against a regular file and a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace vaultrine::host
