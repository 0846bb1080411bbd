// vessaro-devsim: a simulated device on a pseudo-terminal, or behind a TCP
// port as a serial device server would serve it (--tcp, --rfc2217). Prints
// the port the tool should open, then serves until SIGINT, SIGTERM or SIGHUP
// (or, with --once, until one transfer has ended).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "devsim.h"
#include "devsim_net.h"
#include "image_writer.h"
#include "net_address.h"
#include "scenario.h"
#include "standard_descriptors.h"
#include "stop_signals.h"

namespace {

constexpr std::string_view kProgram = "vessaro-devsim";

// Options of the program itself; the scenarios' come after them, one code each.
enum : int { kOptLink = 0x100, kOptSave, kOptOnce, kOptTcp, kOptRfc2217, kOptScenario };

// Where vessaro-devsim's own pseudo-terminals live: a link into here that
// points nowhere was left by a simulator that could not remove it.
constexpr std::string_view kPtsFolder = "/dev/pts/";

struct TCommandLine {
    TDevSimOptions Sim;
    std::string LinkPath;
    // --tcp or --rfc2217: where to listen; the device is served there, not
    // on a pty of the tool's.
    std::optional<TDevSimNetMode> NetMode;
    std::string ListenAddress;
    std::string SavePath;
    bool Once = false;
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
};

std::string HelpText()
{
    return "Usage: vessaro-devsim [OPTION]...\n"
           "Simulate the device on a pseudo-terminal. Prints the terminal's path (the\n"
           "port for the tool to open) and serves until SIGINT, SIGTERM or SIGHUP.\n"
           "\n"
           "      --tcp=ADDR:PORT   serve the device over TCP instead, raw, as a serial\n"
           "                        device server does; prints the port's name for the\n"
           "                        tool (socket://127.0.0.1:PORT). ADDR is 127.0.0.1\n"
           "                        when only PORT is given; PORT 0 picks a free one\n"
           "      --rfc2217=ADDR:PORT\n"
           "                        the same with Telnet and the COM-PORT-OPTION of RFC\n"
           "                        2217 (rfc2217://127.0.0.1:PORT)\n"
           "      --link=PATH       also make PATH a symbolic link to the terminal (removed\n"
           "                        at exit) and print it on the next line; a link there\n"
           "                        that points into /dev/pts/ at a terminal that is gone\n"
           "                        is replaced, anything else refused\n"
           "      --save=FILE       at exit, write the image of the last complete transfer\n"
           "                        (65,536 bytes, 0xFF where nothing was received) as\n"
           "                        vessaro-flash --dump-image writes: whole or not at all\n"
           "      --once            exit when one transfer has ended: 0 if the echo was sent\n"
           "  -v, --verbose         trace on standard error what the device receives and\n"
           "                        answers: requests, replies, the start byte, every 50th\n"
           "                        sector and the last, the echo, faults as they fire\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Faults, the scenarios of vessaro-flash --simulate (TEXT may hold \\xHH for any\n"
           "byte and \\\\ for a backslash):\n" +
           ScenarioHelp("      --", 24);
}

// A malformed address is the user's mistake, told before anything starts;
// one that cannot be listened on shows when the server starts. A bare PORT
// is on the loopback address.
void CheckListenAddress(std::string_view option, const std::string& address)
{
    const bool bare = address.find_first_not_of("0123456789") == std::string::npos;
    std::string whyNot;
    if (!ParseHostPort(bare ? std::string(TDevSimNetServer::kDefaultHost) + ":" + address : address, true, &whyNot))
        throw TUsageError("invalid address '" + address + "' for " + std::string(option) + ": " + whyNot);
}

TCommandLine ParseCommandLine(int argc, char** argv)
{
    std::vector<option> options = {
        {"link", required_argument, nullptr, kOptLink},
        {"save", required_argument, nullptr, kOptSave},
        {"once", no_argument, nullptr, kOptOnce},
        {"tcp", required_argument, nullptr, kOptTcp},
        {"rfc2217", required_argument, nullptr, kOptRfc2217},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    const std::span<const TScenario> scenarios = Scenarios();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const int hasArg = scenarios[i].Value == TScenario::TValue::None       ? no_argument
                           : scenarios[i].Value == TScenario::TValue::Optional ? optional_argument
                                                                               : required_argument;
        // getopt_long keeps the name's pointer; the table's names end in a NUL.
        options.push_back({scenarios[i].Name.data(), hasArg, nullptr, kOptScenario + static_cast<int>(i)});
    }

    TCommandLine cmd;
    const std::vector<std::string> operands =
        ParseOptions(argc, argv, "vhV", options, [&](int code, const char* value) {
            switch (code) {
            case 'v': cmd.Verbose = true; break;
            case 'h': cmd.Help = true; return false;
            case 'V': cmd.Version = true; return false;
            case kOptLink: cmd.LinkPath = value; break;
            case kOptSave: cmd.SavePath = value; break;
            case kOptOnce: cmd.Once = true; break;
            case kOptTcp:
            case kOptRfc2217:
                if (cmd.NetMode)
                    throw TUsageError("--tcp and --rfc2217 may be given once, and only one of them");
                cmd.NetMode = code == kOptTcp ? TDevSimNetMode::Raw : TDevSimNetMode::Rfc2217;
                cmd.ListenAddress = value;
                CheckListenAddress(code == kOptTcp ? "--tcp" : "--rfc2217", cmd.ListenAddress);
                break;
            default: {
                const TScenario& scenario = scenarios[static_cast<std::size_t>(code - kOptScenario)];
                ApplyScenario(scenario.Name, value ? std::optional<std::string_view>(value) : std::nullopt, cmd.Sim);
            }
            }
            return true;
        });
    if (!operands.empty())
        throw TUsageError("unexpected operand '" + operands.front() + "'");
    if (cmd.NetMode && !cmd.LinkPath.empty())
        throw TUsageError("--link names a pseudo-terminal; it cannot be combined with --tcp or --rfc2217");
    return cmd;
}

void Fail(const std::string& message)
{
    std::cerr << kProgram << ": " << message << '\n';
}

// A symbolic link into /dev/pts/ whose terminal is gone: what a simulator
// killed before it could remove its --link leaves behind.
bool IsDanglingTerminalLink(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    std::vector<char> target(4096);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (length <= 0 || !std::string_view(target.data(), static_cast<std::size_t>(length)).starts_with(kPtsFolder))
        return false;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The symbolic link lives exactly as long as the simulator serves.
class TSymlink {
public:
    TSymlink(const std::string& target, std::string path) : Path_(std::move(path))
    {
        if (::symlink(target.c_str(), Path_.c_str()) == 0)
            return;
        const int error = errno;
        if (error != EEXIST || !IsDanglingTerminalLink(Path_))
            throw std::runtime_error("cannot create link " + Path_ + ": " + std::strerror(error));
        // Made beside it and renamed over it: the path never goes missing, and
        // a tool that opens it meanwhile finds either the old link or the new.
        const std::string fresh = Path_ + ".vessaro-devsim-" + std::to_string(::getpid());
        ::unlink(fresh.c_str());
        if (::symlink(target.c_str(), fresh.c_str()) < 0 || ::rename(fresh.c_str(), Path_.c_str()) < 0) {
            const int failure = errno;
            ::unlink(fresh.c_str());
            throw std::runtime_error("cannot replace link " + Path_ + ": " + std::strerror(failure));
        }
    }
    ~TSymlink() { ::unlink(Path_.c_str()); }
    TSymlink(const TSymlink&) = delete;
    TSymlink& operator=(const TSymlink&) = delete;

private:
    std::string Path_;
};

// A trace line on stderr: the seconds since the simulator started, then the
// event. Written whole in one write, as the serving thread writes them while
// the main thread may report an error.
class TTrace {
public:
    void operator()(std::string_view event) const
    {
        char time[32];
        std::snprintf(time, sizeof time, "%9.3f  ",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start_).count());
        std::string line(time);
        line.append(event).append("\n");
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;   // a closed stderr: the trace is lost, the device serves on
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    std::chrono::steady_clock::time_point Start_ = std::chrono::steady_clock::now();
};

int Serve(const TCommandLine& cmd, const sigset_t& signals)
{
    TDevSimEventSink trace = cmd.Verbose ? TDevSimEventSink(TTrace()) : TDevSimEventSink();
    // The device on its own pty, or behind the network front, which owns one.
    std::optional<TDeviceSimulator> local;
    std::optional<TDevSimNetServer> server;
    std::string portName;
    if (cmd.NetMode) {
        server.emplace(cmd.ListenAddress, *cmd.NetMode, cmd.Sim, std::move(trace));
        portName = server->PortName();
    } else {
        local.emplace(cmd.Sim, std::move(trace));
        portName = local->SlavePath();
    }
    TDeviceSimulator& sim = server ? server->Simulator() : *local;
    std::optional<TSymlink> link;
    if (!cmd.LinkPath.empty())
        link.emplace(sim.SlavePath(), cmd.LinkPath);
    // The terminal first, as scripts read it; then the link, the name the
    // user gave, on a line of its own.
    std::cout << portName << std::endl;
    if (link)
        std::cout << cmd.LinkPath << std::endl;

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
        } else {
            try {
                WriteImageFile(cmd.SavePath, report.LastCompleteImage);
            } catch (const TImageWriteError& error) {
                Fail(error.what());
                rc = kExitFailure;
            }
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
        cmd = ParseCommandLine(argc, argv);
    } catch (const TUsageError& e) {
        Fail(e.what());
        std::cerr << HelpHint(kProgram) << '\n';
        return kExitError;
    }
    if (cmd.Help) {
        std::cout << HelpText();
        return kExitOk;
    }
    if (cmd.Version) {
        std::cout << VersionText(kProgram);
        return kExitOk;
    }

    try {
        // Blocked before any thread starts, so that every thread inherits the
        // mask and the signals reach only the sigwait in Serve. SIGUSR1 is
        // the watcher's wake-up with --once.
        const TStopSignals signals({SIGUSR1});
        const int rc = Serve(cmd, signals.Blocked());
        // A second stop signal, or the watcher's wake-up that crossed the
        // first one, may still be pending: taken here, it cannot end the
        // process when the mask is restored. Ending by a signal is for the
        // flasher; the simulator reports its outcome in its exit code.
        const timespec now{};
        while (::sigtimedwait(&signals.Blocked(), nullptr, &now) > 0) {
        }
        return rc;
    } catch (const std::exception& e) {
        Fail(e.what());
        return kExitFailure;
    }
}
