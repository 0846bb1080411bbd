// Uploads over the network against the same upload on the pty, side by side
// in one run, with the simulated device pacing its line (9600 baud unless
// told otherwise):
//
//   pty       TComPort on the simulator's pty directly
//   raw       TNetPort socket://  -> ser2net (raw TCP)       -> the same kind of pty
//   rfc2217   TNetPort rfc2217:// -> ser2net (telnet rfc2217) -> the same kind of pty
//
// For each: SendRom's wall time (start byte to echo), its ratio to the pty's
// (target <= 1.01), the tool thread's CPU time over wall time, and ser2net's
// CPU time (from /proc) for scale. With --runs N the figures are medians.
//
// ser2net holds bytes from the line back until the line has been quiet for a
// while ("chardelay", on by default: about two character times, at least
// 1 ms), to send them in fewer TCP segments. Each acknowledgement waits for
// that; --ser2net-option "chardelay: false" measures without it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "Hexfiletorom.h"
#include "comport.h"
#include "device_protocol.h"
#include "devsim.h"
#include "net_port.h"
#include "ser2net_process.h"

namespace {

using TClock = std::chrono::steady_clock;

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User + system time of another process, from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::atof(field.c_str());
        if (index == 15) {
            stime = std::atof(field.c_str());
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A full 0x0000..0xF6FF image running through all byte values (0xFF once in
// 256, doubled on a Telnet wire), loaded as the front ends load it.
std::unique_ptr<THexFileToInt> MakeImage()
{
    std::string text;
    char line[64];
    for (unsigned address = 0; address < 0xF700; address += 16) {
        unsigned sum = 16 + (address >> 8) + (address & 0xFF);
        int n = std::snprintf(line, sizeof line, ":10%04X00", address);
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned byte = ((address + i) * 31 + ((address + i) >> 8) + 7) & 0xFF;
            sum += byte;
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X", byte);
        }
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    text += ":00000001FF\n";
    char path[] = "/tmp/vessaro_net_bench_XXXXXX.hex";
    const int fd = mkstemps(path, 4);
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary HEX file");
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    auto image = std::make_unique<THexFileToInt>();
    image->LoadFile(path);
    std::remove(path);
    return image;
}

class TQuietObserver : public TProtocolObserver {
public:
    void AddLog(std::string_view line) override
    {
        ++Lines;
        Last = line;
    }
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    int Lines = 0;
    std::string Last;
};

struct TUpload {
    double WallSeconds = 0;
    double ThreadCpuSeconds = 0;
    double ServerCpuSeconds = 0;
};

// Contact, then SendRom measured from the start byte to the echo.
TUpload Upload(TDeviceLink& link, const THexFileToInt& image, pid_t server)
{
    TQuietObserver observer;
    TDeviceProtocol protocol(link, observer);
    if (protocol.ConnectDevice())
        throw std::runtime_error("no contact with the simulated device");
    const double cpu0 = ThreadCpuSeconds();
    const double server0 = server > 0 ? ProcessCpuSeconds(server) : 0;
    const auto start = TClock::now();
    protocol.SendRom(image);
    TUpload result;
    result.WallSeconds = std::chrono::duration<double>(TClock::now() - start).count();
    result.ThreadCpuSeconds = ThreadCpuSeconds() - cpu0;
    result.ServerCpuSeconds = server > 0 ? ProcessCpuSeconds(server) - server0 : 0;
    if (protocol.Outcome().Kind != TOutcome::Ok || observer.Lines != 1 + 490)
        throw std::runtime_error("upload did not complete: " + observer.Last);
    link.SetOpen(false);
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct TFigures {
    std::vector<double> Wall, Cpu, Server;
    void Add(const TUpload& u)
    {
        Wall.push_back(u.WallSeconds);
        Cpu.push_back(u.ThreadCpuSeconds);
        Server.push_back(u.ServerCpuSeconds);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 1;
    int baud = 9600;
    std::vector<std::string> serverOptions;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--ser2net-option") && i + 1 < argc)
            serverOptions.emplace_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: net_bench [--runs N] [--baud N (0: unpaced)] [--ser2net-option 'NAME: VALUE']...\n");
            return 2;
        }
    }
    if (!TSer2Net::Program()) {
        std::fprintf(stderr, "net_bench: ser2net is not installed (apt-get install ser2net)\n");
        return 1;
    }
    try {
        const auto image = MakeImage();
        TFigures pty, raw, rfc2217;
        for (int run = 0; run < runs; ++run) {
            // The three side by side in each round, each on a fresh device.
            {
                TDeviceSimulator sim({.PaceBaud = baud});
                TComPort port;
                port.SetPortName(sim.SlavePath());
                pty.Add(Upload(port, *image, -1));
            }
            for (const auto mode : {TSer2Net::TMode::Raw, TSer2Net::TMode::Rfc2217}) {
                TDeviceSimulator sim({.PaceBaud = baud});
                TSer2Net server(mode, sim.SlavePath(), "9600n81", serverOptions);
                TNetPort port;
                port.SetPortName(server.PortName(mode));
                (mode == TSer2Net::TMode::Raw ? raw : rfc2217).Add(Upload(port, *image, server.Pid()));
            }
        }
        const double base = Median(pty.Wall);
        std::printf("SendRom, 489 sectors, device line paced at %s, %d run%s (medians)\n",
                    baud > 0 ? (std::to_string(baud) + " baud").c_str() : "no rate", runs, runs == 1 ? "" : "s");
        std::string options;
        for (const std::string& option : serverOptions)
            options += (options.empty() ? "" : ", ") + option;
        std::printf("ser2net options: %s\n", options.empty() ? "its defaults" : options.c_str());
        std::printf("  %-28s %10s %10s %14s %14s\n", "", "wall s", "ratio", "tool CPU", "ser2net CPU");
        const auto row = [&](const char* name, const TFigures& f, bool server) {
            const double wall = Median(f.Wall);
            std::printf("  %-28s %10.3f %10.5f %12.3f %% %12s\n", name, wall, wall / base,
                        100 * Median(f.Cpu) / wall,
                        server ? (std::to_string(100 * Median(f.Server) / wall).substr(0, 6) + " %").c_str() : "-");
        };
        row("pty (TComPort)", pty, false);
        row("ser2net raw (socket://)", raw, true);
        row("ser2net rfc2217 (rfc2217://)", rfc2217, true);
        std::printf("  target: ratio <= 1.01; tool CPU is the uploading thread's CPU time over its wall time\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "net_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
