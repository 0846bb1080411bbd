// vessaro-devsim as scripts and other programs use it: run as a child process,
// its path read from stdout, its exit code and stderr looked at.
#include "devsim.h"
#include "tool_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// One child process with its stdout and stderr on pipes.
class TChild {
public:
    explicit TChild(std::vector<std::string> args, const char* program = VESSARO_DEVSIM_PROGRAM)
    {
        args.insert(args.begin(), program);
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
    pid_t Pid() const { return Pid_; }

    // The exit code once the child has ended by itself within `timeout`:
    // its stdout closes when it exits. What it printed meanwhile (after the
    // lines ReadLine took) is kept for Stdout().
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::array<char, 256> buffer{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p{Out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const ssize_t n = ::read(Out_, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            Stdout_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(Pid_, &status, 0);
        ExitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ExitCode_;
    }

    const std::string& Stdout() const { return Stdout_; }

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
    std::string Stdout_;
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
    TChild child({"--link", link.string(), "--reply", "o\\x00k", "--late=20"});
    const std::string path = child.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << child.Stderr();
    // The terminal, then the name the user gave for it.
    EXPECT_EQ(child.ReadLine(10s), link.string());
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

// --verbose: one line a event on stderr, each after the seconds since the
// start; the same events the simulator's sink is given.
TEST(DevSimProgram, VerboseTracesWhatTheDeviceReceivesAndAnswers)
{
    TChild child({"--verbose", "--stop-at=51"});
    const std::string path = child.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << child.Stderr();
    {
        TToolSide line(path);
        RunUpload(line, TestImage(7), "K", {.Ack = 1000ms, .Echo = 1000ms});
    }
    child.Signal(SIGTERM);
    ASSERT_EQ(child.Wait(10s), 0);

    std::vector<std::string> events;
    std::istringstream err(child.Stderr());
    for (std::string line; std::getline(err, line);) {
        // "    0.123  request 1: ..."
        const auto gap = line.find("  ", line.find_first_not_of(' '));
        ASSERT_NE(gap, std::string::npos) << line;
        const std::string time = line.substr(0, gap);
        ASSERT_TRUE(time.size() >= 9 && time[time.size() - 4] == '.') << line;
        events.push_back(line.substr(gap + 2));
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "request 1: \"US\"",
                          "reply \"OK\"",
                          "start byte \"O\": transfer 1",
                          "sector 004 received (1 of 489): answering \"K\"",
                          "sector 050 received (47 of 489): no acknowledgement from here on (stop-at=51)",
                      }));
}

// Without --verbose it is silent; a user sees the path and nothing more.
TEST(DevSimProgram, QuietWithoutVerbose)
{
    TChild child({});
    const std::string path = child.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << child.Stderr();
    {
        TToolSide line(path);
        EXPECT_EQ(RunUpload(line, TestImage(8), "K").Acked, 488);
    }
    child.Signal(SIGTERM);
    ASSERT_EQ(child.Wait(10s), 0);
    EXPECT_EQ(child.Stderr(), "");
}

// What --link finds at its path: a link into /dev/pts/ whose terminal is gone
// (a simulator killed before it could remove it) is replaced; anything else
// stays as it was and the simulator does not start.
struct TLinkCase {
    const char* Name;
    // Makes what the path holds; returns what must live on meanwhile, if anything.
    std::function<std::shared_ptr<TDeviceSimulator>(const std::filesystem::path& link)> Make;
    bool Replaced;
};

void PrintTo(const TLinkCase& c, std::ostream* os) { *os << c.Name; }

class DevSimProgramLink : public ::testing::TestWithParam<TLinkCase> {};

TEST_P(DevSimProgramLink, ReplacesOnlyALinkToAGoneTerminal)
{
    const TLinkCase& c = GetParam();
    TTempDir dir;
    const auto link = dir.Path() / "vessaro";
    const auto keep = c.Make(link);
    const auto before = std::filesystem::symlink_status(link).type();
    const std::string target = before == std::filesystem::file_type::symlink
                                   ? std::filesystem::read_symlink(link).string()
                                   : std::string();

    TChild child({"--link", link.string()});
    if (c.Replaced) {
        const std::string path = child.ReadLine(10s);
        ASSERT_FALSE(path.empty()) << child.Stderr();
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
        {
            TToolSide line(link.string());
            line.Write("US");
            EXPECT_EQ(line.Read(2, 5s), "OK");
        }
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(10s), 0);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    } else {
        EXPECT_EQ(child.Wait(10s), 1);
        EXPECT_EQ(child.Stdout(), "");
        EXPECT_EQ(child.Stderr(), "vessaro-devsim: cannot create link " + link.string() + ": File exists\n");
        EXPECT_EQ(std::filesystem::symlink_status(link).type(), before);
        if (!target.empty()) {
            EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
        }
    }
    // Nothing left beside it: the new link was renamed, not copied.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, c.Replaced ? std::vector<std::string>{} : std::vector<std::string>{"vessaro"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevSimProgramLink,
    ::testing::Values(
        TLinkCase{"DanglingIntoDevPts",
                  [](const std::filesystem::path& link) {
                      std::filesystem::create_symlink("/dev/pts/99999", link);
                      return nullptr;
                  },
                  true},
        TLinkCase{"DanglingElsewhere",
                  [](const std::filesystem::path& link) {
                      std::filesystem::create_symlink(link.parent_path() / "gone", link);
                      return nullptr;
                  },
                  false},
        TLinkCase{"LiveTerminal",
                  [](const std::filesystem::path& link) {
                      // A terminal that exists: the link of a simulator that still serves.
                      auto other = std::make_shared<TDeviceSimulator>();
                      std::filesystem::create_symlink(other->SlavePath(), link);
                      return other;
                  },
                  false},
        TLinkCase{"RegularFile",
                  [](const std::filesystem::path& link) {
                      std::ofstream(link) << "keep";
                      return nullptr;
                  },
                  false},
        TLinkCase{"Directory",
                  [](const std::filesystem::path& link) {
                      std::filesystem::create_directory(link);
                      return nullptr;
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.Name); });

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
        TOnceCase{"AckFaultsAndWrongEcho", {"--k-ack", "--noise=\\x00", "--double-ack", "--wrong-echo"},
                  std::string("\0kk", 3), 488, 1, 0},
        TOnceCase{"DefaultNoise", {"--noise", "--baud", "4000000"}, std::string("\0#~\xA5K", 5), 488, 0, 0},
        TOnceCase{"NoEcho", {"--no-echo"}, "K", 488, -1, 1},
        TOnceCase{"StopAt", {"--stop-at", "7"}, "K", 2, -1, 1},
        TOnceCase{"CloseAt", {"--close-at=6"}, "K", 2, -1, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// --save writes as vessaro-flash --dump-image does: a regular file is
// replaced whole (a new file renamed over it, keeping the old one's mode),
// and a device that is no data sink is refused rather than written to.
TEST(DevSimProgram, SaveReplacesAFileWholeAndRefusesADevice)
{
    TTempDir dir;
    const auto saved = dir.Path() / "image.bin";
    std::ofstream(saved) << "old";
    std::filesystem::permissions(saved, std::filesystem::perms(0640));
    struct stat before {};
    ASSERT_EQ(::stat(saved.c_str(), &before), 0);

    const auto image = TestImage(6);
    for (const std::string& target : {saved.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(target);
        TChild child({"--once", "--save", target});
        const std::string path = child.ReadLine(10s);
        ASSERT_FALSE(path.empty()) << child.Stderr();
        TToolSide line(path);
        ASSERT_EQ(RunUpload(line, image, "K").Acked, 488);
        if (target == "/dev/zero") {
            EXPECT_EQ(child.Wait(10s), 1);
            EXPECT_EQ(child.Stderr(), "vessaro-devsim: Cannot write file /dev/zero: refusing to write the image to "
                                      "a character device other than /dev/null or /dev/full\n");
        } else {
            EXPECT_EQ(child.Wait(10s), 0) << child.Stderr();
        }
    }

    std::vector<std::uint8_t> expected(0x10000, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + 0x200);
    EXPECT_TRUE(ReadFile(saved) == expected);
    struct stat after {};
    ASSERT_EQ(::stat(saved.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// A flasher stopped half-way (Ctrl-C, SIGTERM) leaves the device in the
// middle of a transfer; the device gives it up by its time-outs, so the
// upload that the verdict asks for is confirmed at once, not met with "no
// contact" after 110 s.
TEST(DevSimProgram, NextUploadAfterACancelledOneIsConfirmed)
{
    TChild device({"--verbose", "--baud=115200"});
    const std::string path = device.ReadLine(10s);
    ASSERT_FALSE(path.empty()) << device.Stderr();
    {
        TChild first({"--port", path, VESSARO_SAMPLE_HEX}, VESSARO_FLASH_PROGRAM);
        std::string line;
        do
            line = first.ReadLine(30s);
        while (!line.empty() && line != "Sektor 127 OK");
        ASSERT_EQ(line, "Sektor 127 OK");
        first.Signal(SIGTERM);
        ASSERT_EQ(first.Wait(10s), 128 + SIGTERM);
    }
    TChild again({"--port", path, VESSARO_SAMPLE_HEX}, VESSARO_FLASH_PROGRAM);
    // Bounds only that it ends: the upload takes about 6 s at this rate.
    EXPECT_EQ(again.Wait(60s), 0);
    EXPECT_NE(again.Stdout().find("Pr\xC3\xBC" "fsumme OK"), std::string::npos) << again.Stdout();
    device.Signal(SIGTERM);
    ASSERT_EQ(device.Wait(10s), 0);
    const std::string trace = device.Stderr();
    EXPECT_NE(trace.find("transfer 1 given up, waiting for contact"), std::string::npos) << trace;
    EXPECT_NE(trace.find("start byte \"O\": transfer 2"), std::string::npos) << trace;
}

// ---- clients that never read, against the network front ------------------------

// VmRSS of a process, in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int ConnectTo(const std::string& portName)
{
    const int port = std::stoi(portName.substr(portName.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window: what the server sends waits on its side.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        throw std::system_error(errno, std::generic_category(), "connect");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct TFloodCase {
    const char* Name;
    const char* Front;          // --tcp or --rfc2217
    std::string Request;        // sent again and again, nothing read
    bool Dropped;               // the server drops the client (it leaves its answers unread)
};

void PrintTo(const TFloodCase& c, std::ostream* os) { *os << c.Name; }

class DevSimProgramFlood : public ::testing::TestWithParam<TFloodCase> {};

// A client that asks and asks and reads nothing: what waits for it is
// bounded, it is not read while that is full, and it is dropped when it
// leaves it full; the simulator's memory stays small, and it serves the
// next client.
TEST_P(DevSimProgramFlood, MemoryStaysBoundedAndTheNextClientIsServed)
{
    const TFloodCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps up to 256 MB of freed memory aside to catch a
    // use after free; the simulator's own memory is what is measured here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
#endif
    TChild device({c.Front, "0"});
    const std::string name = device.ReadLine(10s);
    ASSERT_FALSE(name.empty()) << device.Stderr();

    const int fd = ConnectTo(name);
    std::string burst;
    while (burst.size() < 16384)
        burst += c.Request;
    long peak = 0;
    bool dropped = false;
    std::uint64_t sent = 0;
    // A client to be dropped is flooded until it is (a loaded machine takes
    // longer to fill the bound); one that is not, for 8 s.
    const auto deadline = std::chrono::steady_clock::now() + (c.Dropped ? 30s : 8s);
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::uint64_t>(n);
            dropped = n < 0 && (errno == EPIPE || errno == ECONNRESET);
            dropped = dropped || (p.revents & (POLLHUP | POLLERR)) != 0;
        }
        peak = std::max(peak, ResidentKiB(device.Pid()));
    }
    // What the server said meanwhile (its negotiation, its answers).
    std::array<char, 65536> answers{};
    const ssize_t answered = ::recv(fd, answers.data(), answers.size(), MSG_DONTWAIT);
    ::close(fd);
    // A client that is dropped may be cut off once the server stops reading
    // it, which a slow machine reaches with less sent.
    EXPECT_GT(sent, c.Dropped ? 64'000u : 1'000'000u);
    EXPECT_LT(peak, 64 * 1024) << "KiB";
    EXPECT_EQ(dropped, c.Dropped);
    if (!c.Dropped) {
        // Asked again and again for the same refused options: refused once.
        EXPECT_LE(answered, 64);
    }

    // One connection at a time: until the server has let go of the old one,
    // a new one is closed at once.
    std::string reply;
    const auto served = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < served && reply.find("OK") == std::string::npos) {
        const int next = ConnectTo(name);
        ::send(next, "US", 2, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && reply.find("OK") == std::string::npos; ++i) {
            pollfd p{next, POLLIN, 0};
            ::poll(&p, 1, 50);
            const ssize_t n = ::recv(next, answers.data(), answers.size(), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                reply.append(answers.data(), static_cast<std::size_t>(n));
        }
        ::close(next);
    }
    EXPECT_NE(reply.find("OK"), std::string::npos);
}

// A client that left in the middle of a sector: the next connection meets
// a device that waits for contact, so its very first "US" is answered (not
// taken as the rest of the sector).
TEST(DevSimProgram, NewConnectionStartsAfresh)
{
    TChild device({"--tcp", "0"});
    const std::string name = device.ReadLine(10s);
    ASSERT_FALSE(name.empty()) << device.Stderr();
    std::array<char, 256> buffer{};
    // What came before `wanted` or 2 s; nullopt when the server closed the
    // connection (at once: it was still busy with the old one).
    auto readUntil = [&](int fd, const std::string& wanted) -> std::optional<std::string> {
        std::string got;
        for (int i = 0; i < 40 && got.find(wanted) == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return std::nullopt;
            if (n > 0)
                got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return got;
    };
    {
        const int first = ConnectTo(name);
        ASSERT_EQ(::send(first, "US", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(readUntil(first, "OK"), "OK");
        const std::string halfSector = "O" + std::string(60, '\x5A');
        ASSERT_EQ(::send(first, halfSector.data(), halfSector.size(), MSG_NOSIGNAL), 61);
        std::this_thread::sleep_for(20ms);
        ::close(first);
    }
    // One "US" on the first connection that is served.
    std::optional<std::string> reply;
    const auto served = std::chrono::steady_clock::now() + 10s;
    while (!reply && std::chrono::steady_clock::now() < served) {
        const int next = ConnectTo(name);
        ::send(next, "US", 2, MSG_NOSIGNAL);
        reply = readUntil(next, "OK");
        ::close(next);
    }
    EXPECT_EQ(reply, "OK");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, DevSimProgramFlood,
    ::testing::Values(
        TFloodCase{"OptionOffers", "--rfc2217", "\xFF\xFB\x05\xFF\xFD\x18", false},
        TFloodCase{"SignatureRequests", "--rfc2217", std::string("\xFF\xFA\x2C\x00\xFF\xF0", 6), true},
        TFloodCase{"MaskRequests", "--rfc2217", std::string("\xFF\xFA\x2C\x0A\x00\xFF\xF0", 7), true},
        TFloodCase{"TelnetData", "--rfc2217", "US", true},
        TFloodCase{"RawData", "--tcp", "US", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DevSimProgram, UsageErrorsExitWithTwo)
{
    // The words after "vessaro-devsim: ", then the hint to --help.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--reply"}, "option '--reply' requires an argument"},
        {{"--stop-at", "4"}, "invalid sector for stop-at '4' (5 to 492)"},
        {{"--close-at=493"}, "invalid sector for close-at '493' (4 to 492)"},
        {{"--baud", "96O0"}, "invalid baud rate '96O0' (50 to 4000000)"},
        {{"--late=-1"}, "invalid delay for late '-1' (0 to 3600000)"},
        {{"--noise=\\q"}, "unknown escape in noise '\\q' (use \\xHH or \\\\)"},
        {{"--silent=yes"}, "unrecognized option '--silent=yes'"},
        // An optional value goes with "=" only: a word after it is an operand.
        {{"--late", "80"}, "unexpected operand '80'"},
        // Nothing has been released, so the first names of the faults are gone.
        {{"--stop-before", "7"}, "unrecognized option '--stop-before'"},
        {{"--lower-ack"}, "unrecognized option '--lower-ack'"},
        // The network front: one address, well-formed, and no pty link with it.
        {{"--tcp", "127.0.0.1"}, "invalid address '127.0.0.1' for --tcp: no port given"},
        {{"--rfc2217=70000"}, "invalid address '70000' for --rfc2217: port 70000 is not in 0..65535"},
        {{"--tcp=0", "--rfc2217=0"}, "--tcp and --rfc2217 may be given once, and only one of them"},
        {{"--rfc2217=0", "--link=/tmp/x"}, "--link names a pseudo-terminal; it cannot be combined with --tcp or --rfc2217"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        TChild child(args);
        EXPECT_EQ(child.Wait(10s), 2);
        EXPECT_EQ(child.Stderr(),
                  "vessaro-devsim: " + message + "\nTry 'vessaro-devsim --help' for more information.\n");
    }
}

TEST(DevSimProgram, HelpListsEveryScenarioAndVersionNamesTheProgram)
{
    for (const char* help : {"-h", "--help"}) {
        TChild child({help});
        EXPECT_EQ(child.Wait(10s), 0);
        const std::string text = child.Stdout();
        EXPECT_EQ(text.rfind("Usage: vessaro-devsim", 0), 0u) << text;
        for (const char* documented : {"--link=PATH", "--save=FILE", "--once", "--silent", "--late[=MS]",
                                       "--lower-reply", "--reply=TEXT", "--stop-at=N", "(5..492)", "--k-ack",
                                       "--noise[=TEXT]", "--double-ack", "--wrong-echo", "--no-echo", "--close-at=N",
                                       "(4..492)", "--baud=N", "\\xHH", "--tcp=ADDR:PORT",
                                       "--rfc2217=ADDR:PORT"})
            EXPECT_NE(text.find(documented), std::string::npos) << documented;
    }
    for (const char* version : {"-V", "--version"}) {
        TChild child({version});
        EXPECT_EQ(child.Wait(10s), 0);
        EXPECT_EQ(child.Stdout(), "vessaro-devsim 1.0.0\n");
    }
}

} // namespace
