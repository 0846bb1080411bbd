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

#include "upload_image.h"
#include "comport.h"
#include "device_protocol.h"
#include "firmware_image.h"
#include "devsim.h"
#include "net_port.h"
#include "ser2net_process.h"

namespace {

using TClock = std::chrono::steady_clock;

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
TUpload Upload(TDeviceLink& link, const TFirmwareImage& image, pid_t server)
{
    TQuietObserver observer;
    TDeviceProtocol protocol(link, observer);
    if (protocol.ConnectDevice())
        throw std::runtime_error("no contact with the simulated device");
    const double cpu0 = bench::ThreadCpuSeconds();
    const double server0 = server > 0 ? ProcessCpuSeconds(server) : 0;
    const auto start = TClock::now();
    protocol.SendRom(image);
    TUpload result;
    result.WallSeconds = std::chrono::duration<double>(TClock::now() - start).count();
    result.ThreadCpuSeconds = bench::ThreadCpuSeconds() - cpu0;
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
        const auto image = bench::MakeUploadImage();
        TFigures pty, raw, rfc2217;
        for (int run = 0; run < runs; ++run) {
            // The three side by side in each round, each on a fresh device.
            {
                TDeviceSimulator sim({.PaceBaud = baud});
                TComPort port;
                port.SetPortName(sim.SlavePath());
                pty.Add(Upload(port, image, -1));
            }
            for (const auto mode : {TSer2Net::TMode::Raw, TSer2Net::TMode::Rfc2217}) {
                TDeviceSimulator sim({.PaceBaud = baud});
                TSer2Net server(mode, sim.SlavePath(), "9600n81", serverOptions);
                TNetPort port;
                port.SetPortName(server.PortName(mode));
                (mode == TSer2Net::TMode::Raw ? raw : rfc2217).Add(Upload(port, image, server.Pid()));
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
