// Upload figures, measured side by side in one run:
//
//  (a) unpaced pty: the tool's own time for the 489 sectors of one upload.
//      Measured as the CPU time of the tool's thread during SendRom (the
//      simulator serves the pty on a thread of its own, and the tool does all
//      its work, the port's reading and writing included, on this one), and
//      cross-checked as wall time minus the time spent inside WaitForString.
//  (b) the simulator pacing the line at a real baud rate: SendRom's wall time
//      over the line's minimum, (62,593 bytes out + 488 acknowledgements) x
//      10 bits / baud (the echo's own byte time, ~1 ms, is left in the
//      measured time, against us).
//  (c) the tool's CPU share during (b): CPU time of the tool's thread
//      (CLOCK_THREAD_CPUTIME_ID, user + system, as RUSAGE_THREAD) over wall time; the whole process (simulator included)
//      is printed beside it.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "upload_image.h"
#include "comport.h"
#include "devsim.h"
#include "device_protocol.h"
#include "firmware_image.h"
#include "sim_link.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kImageBytesSent = 62592;
constexpr int kAcknowledgements = 488;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

double RusageSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// Passes everything to the real port and adds up the time spent in waits.
class TTimedLink : public TDeviceLink {
public:
    explicit TTimedLink(TDeviceLink& link) : Link_(link) {}
    void SetOpen(bool open) override { Link_.SetOpen(open); }
    bool IsOpen() const override { return Link_.IsOpen(); }
    std::int64_t ClockMs() const override { return Link_.ClockMs(); }
    void PutString(std::string_view bytes) override { Link_.PutString(bytes); }
    void PutChar(std::uint8_t byte) override { Link_.PutChar(byte); }
    void DiscardInput() override { Link_.DiscardInput(); }
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) override
    {
        const auto start = TClock::now();
        const bool seen = Link_.WaitForString(pattern, timeoutTicks, responsive, ignoreCase);
        Waiting += TClock::now() - start;
        return seen;
    }
    TClock::duration Waiting{};

private:
    TDeviceLink& Link_;
};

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
    double WaitSeconds = 0;
    double ThreadCpuSeconds = 0;
    double ProcessCpuSeconds = 0;
};

// One SendFile command on an open (or to be opened) port; the figures cover
// SendRom only, from the start byte to the echo.
TUpload Upload(TDeviceLink& port, const TFirmwareImage& image)
{
    TTimedLink link(port);
    TQuietObserver observer;
    TDeviceProtocol protocol(link, observer);
    if (protocol.ConnectDevice())
        throw std::runtime_error("no contact with the simulated device");
    link.Waiting = {};
    const double cpu0 = bench::ThreadCpuSeconds();
    const double process0 = RusageSeconds(RUSAGE_SELF);
    const auto start = TClock::now();
    protocol.SendRom(image);
    const auto wall = TClock::now() - start;
    TUpload result{Seconds(wall), Seconds(link.Waiting), bench::ThreadCpuSeconds() - cpu0,
                   RusageSeconds(RUSAGE_SELF) - process0};
    if (protocol.Outcome().Kind != TOutcome::Ok || observer.Lines != 1 + 490)
        throw std::runtime_error("upload did not complete: " + observer.Last);
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Unpaced(const TFirmwareImage& image, int runs)
{
    TDeviceSimulator sim;
    TComPort port;
    port.SetPortName(sim.SlavePath());
    Upload(port, image); // warm-up: open, first touch of every page
    std::vector<double> cpu, wall, own;
    for (int i = 0; i < runs; ++i) {
        const TUpload u = Upload(port, image);
        cpu.push_back(u.ThreadCpuSeconds * 1e3);
        wall.push_back(u.WallSeconds * 1e3);
        own.push_back((u.WallSeconds - u.WaitSeconds) * 1e3);
    }
    std::printf("(a) unpaced pty, %d uploads of 489 sectors (medians)\n", runs);
    std::printf("    tool thread CPU time per upload     %8.2f ms   (min %.2f, max %.2f)   target < 100 ms\n",
                Median(cpu), *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()));
    std::printf("    wall time minus time in waits       %8.2f ms\n", Median(own));
    std::printf("    wall time per upload                %8.2f ms   (simulator included)\n", Median(wall));
    std::printf("    tool CPU per sector                 %8.2f us\n", Median(cpu) * 1e3 / 489);
}

void Paced(const TFirmwareImage& image, int baud, bool inProcess)
{
    TDeviceSimulator sim({.PaceBaud = baud});
    TComPort port;
    port.SetPortName(sim.SlavePath());
    // --in-process: the device in the tool's own thread, as vessaro-flash
    // --simulate runs it (TSimulatedLink on the machine's clock).
    TSimulatedLink simulated({.PaceBaud = baud});
    const TUpload u = inProcess ? Upload(simulated, image) : Upload(port, image);
    if (inProcess)
        std::printf("    (in-process link, no pty)\n");
    const double minimum = static_cast<double>((1 + kImageBytesSent + kAcknowledgements) * 10) / baud;
    std::printf("(b) line paced at %d baud, one upload\n", baud);
    std::printf("    SendRom wall time                   %8.3f s\n", u.WallSeconds);
    std::printf("    line minimum (62593+488) x 10 / %d %8.3f s\n", baud, minimum);
    std::printf("    ratio                               %8.5f      target <= 1.005\n", u.WallSeconds / minimum);
    std::printf("    excess over the minimum             %8.1f ms   (%.0f us a sector)\n",
                (u.WallSeconds - minimum) * 1e3, (u.WallSeconds - minimum) * 1e6 / 489);
    std::printf("    of it outside waits (tool's own)    %8.1f ms   (%.0f us a sector)\n",
                (u.WallSeconds - u.WaitSeconds) * 1e3, (u.WallSeconds - u.WaitSeconds) * 1e6 / 489);
    std::printf("(c) CPU during (b)\n");
    std::printf("    tool thread CPU / wall              %8.3f %%    (%.3f s)   target < 1 %%\n",
                100 * u.ThreadCpuSeconds / u.WallSeconds, u.ThreadCpuSeconds);
    std::printf("    whole process CPU / wall            %8.3f %%    (simulator included)\n",
                100 * u.ProcessCpuSeconds / u.WallSeconds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 20;
    int baud = 9600;
    bool unpaced = true;
    bool paced = true;
    bool inProcess = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = std::max(300, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--unpaced-only"))
            paced = false;
        else if (!std::strcmp(argv[i], "--paced-only"))
            unpaced = false;
        else if (!std::strcmp(argv[i], "--in-process"))
            inProcess = true;
        else {
            std::fprintf(stderr, "usage: transfer_bench [--runs N] [--baud N] [--unpaced-only | --paced-only] [--in-process]\n");
            return 2;
        }
    }
    try {
        const auto image = bench::MakeUploadImage();
        if (unpaced)
            Unpaced(image, runs);
        if (paced)
            Paced(image, baud, inProcess);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "transfer_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
