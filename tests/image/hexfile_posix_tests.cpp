// The loader on what only POSIX has: file modes that lock out a reader,
// endless devices and pipes.
#include "Hexfiletorom.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "hex_test_files.h"

namespace {

using namespace vessaro_test;
namespace fs = std::filesystem;

TEST(HexOpen, UnreadableFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    THexFiles files;
    const std::string path = files.Write("locked.hex", Join({Data(0x200, kA), kEof}));
    fs::permissions(path, fs::perms::none);
    THexFileToInt hex;
    EXPECT_EQ(LoadError(hex, path), "Cannot open file " + path);
}

// A device that never ends must not be read forever: its first NUL is refused.
TEST(HexOpen, EndlessZeroDevice)
{
    THexFileToInt hex;
    EXPECT_EQ(LoadError(hex, "/dev/zero"), "Invalid HEX file /dev/zero, line 1, column 1: unexpected byte 0x00");
}

// A huge input behind a bad first line is not read: a pipe, fed by a writer
// that would send 200 MB, sees its reader go after at most one piece (plus
// what the pipe holds and the writer's chunk in flight).
TEST(HexStream, StopsReadingAPipeAfterABadFirstLine)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    constexpr std::size_t kTotal = 200u << 20;
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        // Once the reader is gone, write fails with EPIPE instead of ending the test.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::string chunk = "this is no HEX file\n";
        while (chunk.size() < (64u << 10))
            chunk += Data(0x200, kA) + "\n";
        while (written < kTotal) {
            const ssize_t n = ::write(ends[1], chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
        const timespec noWait{};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    });
    THexFileToInt hex;
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    const std::string error = LoadError(hex, path);
    ::close(ends[0]);
    writer.join();
    EXPECT_EQ(error, "Invalid HEX file " + path + ", line 1, column 1: the record mark ':' is missing");
    EXPECT_LT(written.load(), std::size_t{4} << 20);
}

}  // namespace
