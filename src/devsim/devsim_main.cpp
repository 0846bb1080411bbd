// vessaro-devsim: a simulated device on a pseudo-terminal. Prints the path the
// tool should open, then serves until SIGINT or SIGTERM (or, with --once,
// until one transfer has ended).
#include "devsim.h"
#include "standard_descriptors.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#ifndef VESSARO_VERSION
#define VESSARO_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kProgram = "vessaro-devsim";
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: vessaro-devsim [OPTION]...\n"
    "Simulate the device on a pseudo-terminal. Prints the terminal's path (the\n"
    "port for the tool to open) and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH        also make PATH a symbolic link to the terminal (removed at exit)\n"
    "  --save FILE        at exit, write the image of the last complete transfer\n"
    "                     (65,536 bytes, 0xFF where nothing was received)\n"
    "  --once             exit when one transfer has ended: 0 if the echo was sent\n"
    "  --baud N           pace the line like a real one at N baud (10 bits a byte)\n"
    "\n"
    "Faults:\n"
    "  --silent           never answer\n"
    "  --reply TEXT       answer each \"US\" with TEXT instead of \"OK\"\n"
    "  --reply-delay MS   answer MS milliseconds late\n"
    "  --stop-before N    stop acknowledging before sector N (5..492)\n"
    "  --lower-ack        acknowledge with \"k\"\n"
    "  --noise TEXT       send TEXT before each acknowledgement\n"
    "  --double-ack       send each acknowledgement twice\n"
    "  --wrong-echo       echo the checksum plus one\n"
    "  --no-echo          send no echo\n"
    "  --close-after N    close the line after receiving sector N (4..492)\n"
    "\n"
    "TEXT may hold \\xHH for any byte and \\\\ for a backslash.\n"
    "\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n";

class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TCommandLine {
    TDevSimOptions Sim;
    std::string LinkPath;
    std::string SavePath;
    bool Once = false;
    bool Help = false;
    bool Version = false;
};

int ParseInt(std::string_view option, std::string_view text, int low, int high)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        throw TUsageError(std::string(option) + " wants a whole number from " + std::to_string(low) + " to "
                          + std::to_string(high) + ", not '" + std::string(text) + "'");
    return value;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Replies and noise may need bytes a shell cannot pass (0x00 above all).
std::string Unescape(std::string_view option, std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
            continue;
        }
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0
            && HexDigit(text[i + 3]) >= 0) {
            bytes += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        throw TUsageError(std::string(option) + ": unknown escape in '" + std::string(text)
                          + "' (use \\xHH or \\\\)");
    }
    return bytes;
}

TCommandLine ParseCommandLine(const std::vector<std::string_view>& args)
{
    TCommandLine cmd;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= args.size())
                throw TUsageError(std::string(arg) + " wants a value");
            return args[++i];
        };
        if (arg == "--help")
            cmd.Help = true;
        else if (arg == "--version")
            cmd.Version = true;
        else if (arg == "--link")
            cmd.LinkPath = value();
        else if (arg == "--save")
            cmd.SavePath = value();
        else if (arg == "--once")
            cmd.Once = true;
        else if (arg == "--baud")
            cmd.Sim.PaceBaud = ParseInt(arg, value(), 1, 4'000'000);
        else if (arg == "--silent")
            cmd.Sim.Silent = true;
        else if (arg == "--reply")
            cmd.Sim.Reply = Unescape(arg, value());
        else if (arg == "--reply-delay")
            cmd.Sim.ReplyDelay = std::chrono::milliseconds(ParseInt(arg, value(), 0, 3'600'000));
        else if (arg == "--stop-before")
            cmd.Sim.StopBeforeSector = ParseInt(arg, value(), 5, 492);
        else if (arg == "--lower-ack")
            cmd.Sim.LowerCaseAck = true;
        else if (arg == "--noise")
            cmd.Sim.NoiseBeforeAck = Unescape(arg, value());
        else if (arg == "--double-ack")
            cmd.Sim.DoubleAck = true;
        else if (arg == "--wrong-echo")
            cmd.Sim.Echo = TDevSimOptions::TEcho::Wrong;
        else if (arg == "--no-echo")
            cmd.Sim.Echo = TDevSimOptions::TEcho::None;
        else if (arg == "--close-after")
            cmd.Sim.CloseAfterSector = ParseInt(arg, value(), 4, 492);
        else
            throw TUsageError("unknown option '" + std::string(arg) + "'");
    }
    return cmd;
}

void Fail(const std::string& message)
{
    std::cerr << kProgram << ": " << message << '\n';
}

// The symbolic link lives exactly as long as the simulator serves.
class TSymlink {
public:
    TSymlink(const std::string& target, std::string path) : Path_(std::move(path))
    {
        if (::symlink(target.c_str(), Path_.c_str()) < 0)
            throw std::runtime_error("cannot create link " + Path_ + ": " + std::strerror(errno));
    }
    ~TSymlink() { ::unlink(Path_.c_str()); }
    TSymlink(const TSymlink&) = delete;
    TSymlink& operator=(const TSymlink&) = delete;

private:
    std::string Path_;
};

bool SaveImage(const std::string& path, const std::vector<std::uint8_t>& image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    return static_cast<bool>(out);
}

int Serve(const TCommandLine& cmd, const sigset_t& signals)
{
    TDeviceSimulator sim(cmd.Sim);
    std::optional<TSymlink> link;
    if (!cmd.LinkPath.empty())
        link.emplace(sim.SlavePath(), cmd.LinkPath);
    std::cout << sim.SlavePath() << std::endl;

    // With --once, a watcher wakes the main thread's sigwait when the transfer
    // has ended; a signal first makes the watcher give up through its stop token.
    const pthread_t mainThread = ::pthread_self();
    std::jthread watcher;
    if (cmd.Once) {
        watcher = std::jthread([&sim, mainThread](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (sim.WaitForTransferEnd(std::chrono::hours(1), stop)) {
                    ::pthread_kill(mainThread, SIGUSR1);
                    return;
                }
            }
        });
    }
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    watcher = {};   // stop and join before the simulator goes

    // Closing the pty drops what the tool has not read yet, the echo above all.
    constexpr auto kLinger = std::chrono::seconds(2);
    if (received == SIGUSR1)
        sim.WaitUntilReadByTool(kLinger);

    const TDevSimReport report = sim.Report();
    int rc = kExitOk;
    if (cmd.Once && !report.EchoSent)
        rc = kExitFailure;
    if (!cmd.SavePath.empty()) {
        if (report.LastCompleteImage.empty()) {
            Fail("no complete transfer, nothing saved to " + cmd.SavePath);
            rc = kExitFailure;
        } else if (!SaveImage(cmd.SavePath, report.LastCompleteImage)) {
            Fail("cannot write " + cmd.SavePath + ": " + std::strerror(errno));
            rc = kExitFailure;
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the pty exists: with stdout closed, the pty's master would get
    // descriptor 1 and the path printed below would go to the tool as if the
    // device had sent it.
    if (!EnsureStandardDescriptors())
        return kExitFailure;

    TCommandLine cmd;
    try {
        cmd = ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const TUsageError& e) {
        Fail(e.what());
        std::cerr << "Try '" << kProgram << " --help' for more information.\n";
        return kExitUsage;
    }
    if (cmd.Help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (cmd.Version) {
        std::cout << kProgram << ' ' << VESSARO_VERSION << '\n';
        return kExitOk;
    }

    // Blocked before any thread starts, so that every thread inherits the mask
    // and the signals reach only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
        Fail(std::string("cannot block signals: ") + std::strerror(rc));
        return kExitFailure;
    }

    try {
        return Serve(cmd, signals);
    } catch (const std::exception& e) {
        Fail(e.what());
        return kExitFailure;
    }
}
