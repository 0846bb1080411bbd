// How much a wait costs while nothing comes, and how soon it ends once the
// device's byte is there. The device is the master side of a pty.
//
//   link_bench [idle seconds] [latency rounds]
#include <QCoreApplication>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comport.h"

namespace {

using Clock = std::chrono::steady_clock;

class TMaster {
public:
    TMaster()
    {
        Fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (Fd_ < 0 || ::grantpt(Fd_) != 0 || ::unlockpt(Fd_) != 0 || ::ptsname_r(Fd_, name, sizeof name) != 0)
            throw std::runtime_error("cannot create a pseudo-terminal");
        Slave_ = name;
    }
    ~TMaster() { ::close(Fd_); }
    TMaster(const TMaster&) = delete;
    TMaster& operator=(const TMaster&) = delete;

    const std::string& Slave() const { return Slave_; }
    void Write(char byte) const
    {
        if (::write(Fd_, &byte, 1) != 1)
            throw std::runtime_error("write to the pty failed");
    }

private:
    int Fd_ = -1;
    std::string Slave_;
};

double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// CPU share of one core while a wait sits with nothing arriving.
void IdleWait(TComPort& port, double seconds, bool responsive)
{
    const int ticks = static_cast<int>(seconds * 1000.0 / 55.0);
    const double cpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const bool seen = port.WaitForString("never", ticks, responsive, false);
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf("idle wait %-10s %5.2f s wall, %7.4f s CPU, CPU share %6.3f %% (target < 1 %%)%s\n",
                responsive ? "responsive" : "plain", wall, cpu, 100.0 * cpu / wall, seen ? " MATCHED?" : "");
}

// What a wait costs when it spins on the event queue instead of sleeping:
// the reference the idle figures are compared with.
void SpinReference(double seconds)
{
    const double cpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    while (Seconds(Clock::now() - start) < seconds)
        QCoreApplication::processEvents();
    const double wall = Seconds(Clock::now() - start);
    std::printf("reference: processEvents() spin, CPU share %6.1f %%\n", 100.0 * (CpuSeconds() - cpuBefore) / wall);
}

// From the device's byte written to the pty until the wait has returned.
void Latency(TComPort& port, const TMaster& master, int rounds, bool responsive)
{
    std::atomic<int> waiting{-1};
    std::atomic<Clock::rep> sentAt{0};
    std::jthread device([&] {
        for (int round = 0; round < rounds; ++round) {
            while (waiting.load() != round)
                waiting.wait(round - 1);
            // Let the wait go to sleep first, so the figure includes waking it.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            sentAt.store(Clock::now().time_since_epoch().count());
            master.Write('K');
        }
    });

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    int missed = 0;
    for (int round = 0; round < rounds; ++round) {
        waiting.store(round);
        waiting.notify_all();
        const bool seen = port.WaitForString("K", 50, responsive, false);
        const Clock::time_point done = Clock::now();
        if (!seen) {
            ++missed;
            continue;
        }
        const Clock::time_point sent{Clock::duration(sentAt.load())};
        micros.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
    }
    device.join();
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("latency   %-10s %d rounds: median %7.1f us, p90 %7.1f us, p99 %7.1f us, max %7.1f us "
                "(target median < 1000 us)%s\n",
                responsive ? "responsive" : "plain", rounds, at(0.5), at(0.9), at(0.99), at(1.0),
                missed ? " SOME MISSED" : "");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;

    TMaster master;
    TComPort port;
    port.SetPortName(master.Slave());
    port.SetOpen(true);

    IdleWait(port, idleSeconds, true);
    IdleWait(port, idleSeconds, false);
    SpinReference(1.0);
    Latency(port, master, rounds, true);
    Latency(port, master, rounds, false);
    return 0;
}
