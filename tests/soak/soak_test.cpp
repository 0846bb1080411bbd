// Soak: uploads one after another in one process, each against a freshly
// started simulated device with a random fault. After every upload the
// outcome must match the fault, and once warmed up the process must hold no
// more descriptors, threads or memory than before.
//
// VESSARO_SOAK_UPLOADS (default 20), VESSARO_SOAK_SEED (default: random,
// printed) and VESSARO_SOAK_HANDSHAKE_TIMEOUTS (default 0: a "silent" device
// stops answering after the handshake, since a silent handshake costs 55 s or
// more) steer a run.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "comport.h"
#include "devsim.h"
#include "device_protocol.h"
#include "hex_fixture.h"
#include "intel_hex.h"

namespace {

// Uploads before the resource baseline is taken, so that one-time allocations of the first runs
// don't count as growth. A run of 3 uploads or fewer checks outcomes but compares no resources.
constexpr int kWarmUpUploads = 3;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssMarginKb = 24 * 1024;   // shadow memory and the (small) quarantine
#else
constexpr long kRssMarginKb = 8 * 1024;
#endif

// An unset or empty variable gives the fallback. Text that doesn't start with a number gives 0
// through strtol, not the fallback, and "12x" gives 12.
long EnvNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// Names that begin with a dot are skipped, which drops "." and "..". While /proc/self/fd is being
// listed, the listing's own descriptor appears in it, hence the correction at the end.
int CountEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);   // opendir's own descriptor
}

// Resident memory in kB. Reads the first word of each line and skips the rest until the VmRSS line
// turns up; 0 means it was not found.
long RssKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

struct TResources {
    int Fds = 0;
    int Threads = 0;
    long RssKb = 0;
};

TResources Measure()
{
    // /proc/self/task holds one entry per thread, so counting entries counts threads.
    return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), RssKb()};
}

enum class TFault { None, Noise, SilentAfterHandshake, StopAt, WrongEcho, CloseMidTransfer, SilentHandshake };

const char* FaultName(TFault fault)
{
    switch (fault) {
    case TFault::None: return "none";
    case TFault::Noise: return "noise";
    case TFault::SilentAfterHandshake: return "silent after handshake";
    case TFault::StopAt: return "stop at sector";
    case TFault::WrongEcho: return "wrong echo";
    case TFault::CloseMidTransfer: return "line closed";
    case TFault::SilentHandshake: return "silent";
    }
    // Reached only by a value outside the enumeration, as the switch covers each named fault.
    return "?";
}

class TLog : public TProtocolObserver {
public:
    // Stores a copy, so the lines stay valid after the caller's buffer is gone.
    void AddLog(std::string_view line) override { Lines.emplace_back(line); }
    std::vector<std::string> Lines;
};

// The number is padded to three digits: sector 5 with "FEHLER" gives "Sektor 005 FEHLER".
std::string SectorLine(int sector, const char* verdict)
{
    char text[32];
    std::snprintf(text, sizeof text, "Sektor %03d %s", sector, verdict);
    return text;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fixture_ = MakeHexFixture();
        Image_ = ParseImageText(ParseIntelHex, Fixture_.Text, "soak.hex").Image;
        // The window's own first line is not the protocol's.
        ProtocolLines_ = CompleteUploadLines(Fixture_.Checksum);
        ProtocolLines_.erase(ProtocolLines_.begin());
    }

    THexFixture Fixture_;
    TFirmwareImage Image_;
    std::vector<std::string> ProtocolLines_;
};

TEST_F(Soak, UploadsWithRandomFaultsLeakNothing)
{
    const long uploads = EnvNumber("VESSARO_SOAK_UPLOADS", 20);
    long handshakeTimeoutsLeft = EnvNumber("VESSARO_SOAK_HANDSHAKE_TIMEOUTS", 0);
    // All random choices below come from this one seed. Turning a silent handshake into another
    // fault draws no number, so the handshake budget can change without shifting the faults and
    // sectors of later uploads.
    const auto seed = static_cast<std::uint32_t>(EnvNumber("VESSARO_SOAK_SEED", std::random_device{}()));
    std::printf("soak: %ld uploads, seed %u (rerun with VESSARO_SOAK_SEED=%u)\n", uploads, seed, seed);
    std::mt19937 random(seed);

    // Faults with their weights: the costly ones (a missing acknowledgement
    // costs 2.75 s, a missing echo 5.5 s) less often than the quick ones.
    const std::vector<std::pair<TFault, int>> weights = {
        {TFault::None, 4}, {TFault::Noise, 2}, {TFault::SilentAfterHandshake, 1}, {TFault::StopAt, 2},
        {TFault::WrongEcho, 1}, {TFault::CloseMidTransfer, 3}, {TFault::SilentHandshake, 1},
    };
    std::vector<int> weightList;
    for (const auto& w : weights)
        weightList.push_back(w.second);
    // Yields an index into weights, so weightList must keep the same order. The weights add up to
    // 14, which gives a faultless upload 4 chances in 14.
    std::discrete_distribution<std::size_t> pickFault(weightList.begin(), weightList.end());

    TResources baseline;
    for (long upload = 0; upload < uploads; ++upload) {
        TFault fault = weights[pickFault(random)].first;
        if (fault == TFault::SilentHandshake) {
            if (handshakeTimeoutsLeft > 0)
                --handshakeTimeoutsLeft;
            else
                fault = TFault::SilentAfterHandshake;
        }
        TDevSimOptions options;
        // Stays 0 for faults that have no sector; the trace then prints 0.
        int sector = 0;
        switch (fault) {
        case TFault::None: break;
        // The explicit length 3 is needed because the text starts with a zero byte, which would
        // otherwise end it at once.
        case TFault::Noise: options.NoiseBeforeAck = std::string("\0#~", 3); break;
        case TFault::SilentAfterHandshake: sector = 5; options.StopBeforeSector = sector; break;
        case TFault::StopAt:
            // Starts at 6 because a stop before sector 5 is already the case above.
            sector = std::uniform_int_distribution<int>(6, 492)(random);
            options.StopBeforeSector = sector;
            break;
        case TFault::WrongEcho: options.Echo = TDevSimOptions::TEcho::Wrong; break;
        case TFault::CloseMidTransfer:
            sector = std::uniform_int_distribution<int>(4, 491)(random);
            options.CloseAfterSector = sector;
            break;
        case TFault::SilentHandshake: options.Silent = true; break;
        }
        // Lives until the end of this loop pass, so failures of the resource checks further down
        // also name the upload, the fault and the seed.
        SCOPED_TRACE("upload " + std::to_string(upload) + ": " + FaultName(fault) + " " + std::to_string(sector) +
                     ", seed " + std::to_string(seed));

        {
            // This inner block ends before Measure runs. By then the protocol, log, port and
            // device have been destroyed, in that order, and whatever they released no longer
            // counts.
            TDeviceSimulator device(options);
            TComPort port;
            port.SetPortName(device.SlavePath());
            TLog log;
            TDeviceProtocol protocol(port, log);
            std::string error;
            try {
                // The transfer goes ahead only when ConnectDevice returns false. After a silent
                // handshake SendRom must not run, which the NoContact case checks through its
                // single log line.
                if (!protocol.ConnectDevice())
                    protocol.SendRom(Image_);
            } catch (const TLinkError& e) {
                error = e.what();
            }
            const TDevSimReport report = device.Report();
            // Must be an ASSERT: back() on an empty vector is undefined, so the test has to leave
            // here.
            ASSERT_FALSE(log.Lines.empty());
            const std::string& last = log.Lines.back();

            switch (fault) {
            case TFault::None:
            case TFault::Noise:
                EXPECT_EQ(error, "");
                EXPECT_EQ(protocol.Outcome().Kind, TOutcome::Ok);
                EXPECT_EQ(log.Lines, ProtocolLines_);
                EXPECT_TRUE(report.TransferComplete);
                EXPECT_EQ(report.Checksum, Fixture_.Checksum);
                break;
            case TFault::SilentAfterHandshake:
            case TFault::StopAt:
                EXPECT_EQ(error, "");
                EXPECT_EQ(protocol.Outcome().Kind, TOutcome::SectorFailed);
                EXPECT_EQ(last, SectorLine(sector, "FEHLER"));
                // For sector 10 this asks for 1 + 5 + 1 = 7 lines, the failure being the last. The
                // device has then taken 6 sectors, 4 to 9.
                EXPECT_EQ(log.Lines.size(), static_cast<std::size_t>(1 + sector - 5 + 1));
                // Nothing after the sector that found no acknowledgement.
                EXPECT_EQ(report.SectorsReceived, sector - 4);
                break;
            case TFault::WrongEcho:
                EXPECT_EQ(error, "");
                EXPECT_EQ(protocol.Outcome().Kind, TOutcome::ChecksumFailed);
                // The literal is split because a hex escape takes in all hex digits that follow,
                // and the "f" of "fsumme" would become part of \xBC.
                EXPECT_EQ(last, "Pr\xC3\xBC" "fsumme Fehler");
                EXPECT_EQ(log.Lines.size(), 491u);
                break;
            case TFault::CloseMidTransfer:
                // rfind with position 0 tests for a prefix, so the rest of the message is free to
                // vary.
                EXPECT_EQ(error.rfind("Serial port lost", 0), 0u) << error;
                EXPECT_EQ(protocol.Outcome().Kind, TOutcome::PortLost);
                // Here the named sector itself still arrives: closing after sector 10 means 7
                // sectors, 4 to 10, and at most 8 log lines.
                EXPECT_EQ(report.SectorsReceived, sector - 3);
                // The device acknowledged up to the sector before the last one it took.
                EXPECT_LE(log.Lines.size(), static_cast<std::size_t>(1 + sector - 4 + 1));
                break;
            case TFault::SilentHandshake:
                EXPECT_EQ(error, "");
                EXPECT_EQ(protocol.Outcome().Kind, TOutcome::NoContact);
                EXPECT_EQ(log.Lines, std::vector<std::string>{"TimeOut, keine Verbindung"});
                break;
            }
        }

        const TResources now = Measure();
        // True once, after the third upload; the fourth is the first to be compared with it.
        if (upload + 1 == kWarmUpUploads)
            baseline = now;
        if (upload + 1 > kWarmUpUploads) {
            // Descriptors must match exactly, threads may only drop, and memory gets a margin
            // because a heap doesn't hand all freed pages back.
            EXPECT_EQ(now.Fds, baseline.Fds) << "descriptors leaked";
            EXPECT_LE(now.Threads, baseline.Threads) << "threads left running";
            EXPECT_LE(now.RssKb - baseline.RssKb, kRssMarginKb) << "memory grows";
        }
        // Stops at the first bad upload, so that later ones don't bury its messages. The summary
        // below is still printed.
        if (::testing::Test::HasFailure())
            break;
    }
    const TResources end = Measure();
    std::printf("soak: descriptors %d -> %d, threads %d -> %d, VmRSS %ld kB -> %ld kB\n", baseline.Fds, end.Fds,
                baseline.Threads, end.Threads, baseline.RssKb, end.RssKb);
}

} // namespace
