// vessaro-devsim as scripts and other programs use it: run as a child process,
// its path read from stdout, its exit code and stderr looked at.
#include "tool_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// One child process with its stdout and stderr on pipes.
class TChild {
public:
    explicit TChild(std::vector<std::string> args)
    {
        args.insert(args.begin(), VESSARO_DEVSIM_PROGRAM);
        std::array<int, 2> out{};
        std::array<int, 2> err{};
        if (::pipe2(out.data(), O_CLOEXEC) < 0 || ::pipe2(err.data(), O_CLOEXEC) < 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&Pid_, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        Out_ = out[0];
        Err_ = err[0];
        if (rc != 0)
            throw std::system_error(rc, std::generic_category(), "posix_spawn");
    }
    ~TChild()
    {
        if (!ExitCode_) {
            ::kill(Pid_, SIGKILL);
            ::waitpid(Pid_, nullptr, 0);
        }
        ::close(Out_);
        ::close(Err_);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // The first line on stdout, without its newline; "" if none came in time.
    std::string ReadLine(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{Out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (::read(Out_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }

    void Signal(int sig) { ::kill(Pid_, sig); }

    // The exit code once the child has ended by itself within `timeout`:
    // its stdout closes when it exits.
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::array<char, 256> sink{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p{Out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && ::read(Out_, sink.data(), sink.size()) <= 0)
                break;
        }
        int status = 0;
        ::waitpid(Pid_, &status, 0);
        ExitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ExitCode_;
    }

    std::string Stderr()
    {
        std::string text;
        std::array<char, 256> buffer{};
        ssize_t n = 0;
        while ((n = ::read(Err_, buffer.data(), buffer.size())) > 0)
            text.append(buffer.data(), static_cast<std::size_t>(n));
        return text;
    }

private:
    pid_t Pid_ = -1;
    int Out_ = -1;
    int Err_ = -1;
    std::optional<int> ExitCode_;
};

class TTempDir {
public:
    TTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "devsim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        Path_ = pattern;
    }
    ~TTempDir() { std::filesystem::remove_all(Path_); }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return Path_; }

private:
    std::filesystem::path Path_;
};

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DevSimProgram, ServesThroughItsLinkUntilTerminated)
{
    TTempDir dir;
    const auto link = dir.Path() / "vessaro";
    TChild child({"--link", link.string(), "--reply", "o\\x00k"});
    const std::string path = child.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << child.Stderr();
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);

    {
        TToolSide line(link.string());
        line.Write("US");
        EXPECT_EQ(line.Read(3, 5s), std::string("o\0k", 3));
    }

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

struct TOnceCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Ack;
    int Acked;
    int EchoOffset;   // echo = checksum + this; -1: no echo expected
    int ExitCode;
};

void PrintTo(const TOnceCase& c, std::ostream* os) { *os << c.Name; }

class DevSimProgramOnce : public ::testing::TestWithParam<TOnceCase> {};

TEST_P(DevSimProgramOnce, ExitsAfterOneTransfer)
{
    const TOnceCase& c = GetParam();
    TTempDir dir;
    const auto saved = dir.Path() / "image.bin";
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"--once", "--save", saved.string()});
    TChild child(args);
    const std::string path = child.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << child.Stderr();

    const auto image = TestImage(5);
    TToolSide line(path);
    const TUploadOutcome out = RunUpload(line, image, c.Ack, {.Ack = 1000ms, .Echo = 1000ms});
    EXPECT_EQ(out.Acked, c.Acked);
    if (c.EchoOffset < 0)
        EXPECT_EQ(out.Echo, "");
    else
        EXPECT_EQ(out.Echo, std::string(1, static_cast<char>(Sum8(image) + c.EchoOffset)));

    EXPECT_EQ(child.Wait(10s), c.ExitCode);
    if (c.Acked == 488) {
        std::vector<std::uint8_t> expected(0x10000, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin() + 0x200);
        EXPECT_TRUE(ReadFile(saved) == expected);
    } else {
        EXPECT_FALSE(std::filesystem::exists(saved));
        EXPECT_NE(child.Stderr().find("vessaro-devsim: "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevSimProgramOnce,
    ::testing::Values(
        TOnceCase{"Healthy", {}, "K", 488, 0, 0},
        TOnceCase{"AckFaultsAndWrongEcho", {"--lower-ack", "--noise", "\\x00", "--double-ack", "--wrong-echo"},
                  std::string("\0kk", 3), 488, 1, 0},
        TOnceCase{"NoEcho", {"--no-echo"}, "K", 488, -1, 1},
        TOnceCase{"StopBefore", {"--stop-before", "7"}, "K", 2, -1, 1},
        TOnceCase{"CloseAfter", {"--close-after", "6"}, "K", 2, -1, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DevSimProgram, UsageErrorsExitWithTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--reply"},
        {"--stop-before", "4"},
        {"--close-after", "493"},
        {"--baud", "96O0"},
        {"--reply-delay", "-1"},
        {"--noise", "\\q"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        TChild child(args);
        EXPECT_EQ(child.Wait(10s), 2);
        EXPECT_EQ(child.Stderr().rfind("vessaro-devsim: ", 0), 0u);
    }
}

} // namespace
