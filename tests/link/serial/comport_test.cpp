// TComPort over real pseudo-terminals: the test is the device on the master.
// What every port does alike (bytes both ways, cancel, the hang-up's last
// words, ...) is in link/contract; here what is the serial port's own.
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "comport.h"
#include "device_holder.h"
#include "event_pump.h"
#include "pty_peer.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using vessaro_test::Clock;
using vessaro_test::PumpUntil;
using vessaro_test::Since;

namespace {

std::chrono::nanoseconds ThreadCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class TComPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Port.SetPortName(Peer.SlavePath());
        Port.SetOpen(true);
    }

    TPtyPeer Peer;
    TComPort Port;
};

TEST_F(TComPortTest, SecondOpenLeavesQueuedAndReceivedBytesAlone)
{
    Peer.Write("AB");
    ASSERT_TRUE(Port.WaitForString("A", 5, true, false));
    Port.PutString("xyz");

    Port.SetOpen(true);

    EXPECT_TRUE(Port.IsOpen());
    EXPECT_TRUE(Port.WaitForString("B", 1, true, false));  // also sends "xyz"
    EXPECT_EQ(Peer.Read(3, 2s), "xyz");
}

TEST_F(TComPortTest, CloseDiscardsQueuedOutputAndUnreadInput)
{
    Peer.Write("XOK");
    ASSERT_TRUE(Port.WaitForString("X", 5, true, false));
    Port.PutString("unsent");

    Port.SetOpen(false);
    EXPECT_FALSE(Port.IsOpen());
    EXPECT_EQ(Peer.Read(6, 200ms), "");

    Port.SetOpen(true);
    EXPECT_FALSE(Port.WaitForString("OK", 1, true, false));
}

struct TQueueCase {
    const char* Name;
    std::vector<std::size_t> Puts;  // sizes, put one after another
    int FailingPut;                 // index of the put that must throw, -1 for none
};

void PrintTo(const TQueueCase& c, std::ostream* os)
{
    *os << c.Name;
}

class TOutputQueueTest : public TComPortTest, public ::testing::WithParamInterface<TQueueCase> {};

// The queue only drains when the port gets to send, so puts made back to back
// without a wait or an event in between see each other's bytes.
TEST_P(TOutputQueueTest, PutThatDoesNotFitQueuesNothing)
{
    std::string expected;
    for (std::size_t i = 0; i < GetParam().Puts.size(); ++i) {
        const std::string block(GetParam().Puts[i], static_cast<char>('a' + i));
        const std::size_t before = Port.OutBuffUsed();
        if (static_cast<int>(i) == GetParam().FailingPut) {
            try {
                if (block.size() == 1)
                    Port.PutChar(static_cast<std::uint8_t>(block[0]));
                else
                    Port.PutString(block);
                ADD_FAILURE() << "put " << i << " did not throw";
            } catch (const TLinkError& error) {
                EXPECT_STREQ(error.what(), "Output buffer too small for block");
            }
            EXPECT_EQ(Port.OutBuffUsed(), before);
        } else {
            Port.PutString(block);
            expected += block;
        }
    }
    EXPECT_TRUE(Port.IsOpen());
    // What was queued arrives; then, briefly, that nothing more does.
    const std::string received = Peer.Read(expected.size(), 2s);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(Peer.Read(1, 150ms), "");
}

INSTANTIATE_TEST_SUITE_P(Link, TOutputQueueTest,
                         ::testing::Values(TQueueCase{"FullQueueFits", {4096}, -1},
                                           TQueueCase{"OneBlockTooLarge", {4097}, 0},
                                           TQueueCase{"CharAfterFullQueue", {4096, 1}, 1},
                                           TQueueCase{"BlockAfterPartlyFullQueue", {4000, 97, 96}, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TWaitCase {
    const char* Name;
    std::string Sent;          // what the device sends
    std::chrono::milliseconds SendAfter;  // after the wait has started
    std::string Pattern;
    int Ticks;
    bool Expected;
    std::string LeftOver;      // found by a following wait
};

void PrintTo(const TWaitCase& c, std::ostream* os)
{
    *os << c.Name;
}

class TWaitTest : public TComPortTest,
                  public ::testing::WithParamInterface<std::tuple<TWaitCase, bool>> {};

TEST_P(TWaitTest, WaitOverRealPort)
{
    const auto& [c, responsive] = GetParam();
    // Bytes due at once are written before the wait starts, so that a loaded
    // machine cannot make them late for a wait of one tick.
    if (c.SendAfter == 0ms && !c.Sent.empty())
        Peer.Write(c.Sent);
    std::jthread device([&, c = c] {
        std::this_thread::sleep_for(c.SendAfter);
        if (c.SendAfter > 0ms && !c.Sent.empty())
            Peer.Write(c.Sent);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Port.WaitForString(c.Pattern, c.Ticks, responsive, true), c.Expected);
    const std::chrono::milliseconds took = Since(start);
    device.join();

    if (c.Expected) {
        EXPECT_LT(took, c.SendAfter + 500ms);
    } else {
        // Ends after more than t ticks and at most t + 1 ticks; generous on
        // the upper side for a loaded machine.
        EXPECT_GE(took, c.Ticks * 55ms);
        EXPECT_LT(took, (c.Ticks + 1) * 55ms + 250ms);
    }
    if (!c.LeftOver.empty()) {
        EXPECT_TRUE(Port.WaitForString(c.LeftOver, 2, responsive, false));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, TWaitTest,
    ::testing::Combine(
        ::testing::Values(TWaitCase{"WaitingBeforeTheWait", "OK", 0ms, "OK", 1, true, ""},
                          TWaitCase{"ArrivesDuringTheWait", "xxok", 60ms, "OK", 20, true, ""},
                          TWaitCase{"BytesAfterTheMatchStay", "OKrest", 0ms, "OK", 2, true, "rest"},
                          TWaitCase{"TimeOutOneTick", "", 0ms, "OK", 1, false, ""},
                          TWaitCase{"TimeOutFourTicks", "O", 0ms, "OK", 4, false, ""},
                          TWaitCase{"TooLateForTheWait", "OK", 400ms, "OK", 2, false, "OK"}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).Name) +
               (std::get<1>(info.param) ? "_Responsive" : "_Plain");
    });

// The store holds 8192 bytes; beyond that the port stops reading and the
// rest waits in the driver, so a device that sends more than the store holds
// while nobody waits loses nothing.
TEST_F(TComPortTest, InputBeyondTheStoreWaitsInTheDriver)
{
    std::string sent;
    for (int i = 0; i < 20 * 1024; ++i)
        sent += static_cast<char>(i % 251);
    std::jthread device([&] { Peer.Write(sent); });

    EXPECT_TRUE(PumpUntil([&] { return Port.InBuffUsed() >= TComPort::kInputStoreSize; }, 5s));
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(Port.InBuffUsed(), TComPort::kInputStoreSize);

    std::size_t found = 0;
    for (char byte : sent)
        found += Port.WaitForString(std::string(1, byte), 2, true, false) ? 1 : 0;
    EXPECT_EQ(found, sent.size());
    EXPECT_EQ(Port.InBuffUsed(), 0u);
}

class TPortLossTest : public TComPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TPortLossTest, FarEndClosingEndsTheWaitAndClosesThePort)
{
    const bool responsive = GetParam();
    std::jthread device([&] {
        std::this_thread::sleep_for(50ms);
        Peer.Close();
    });
    const Clock::time_point start = Clock::now();
    try {
        Port.WaitForString("OK", 100, responsive, true);
        ADD_FAILURE() << "the wait did not notice the lost port";
    } catch (const TPortLost& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Serial port lost: ", 0), 0u) << error.what();
    }
    EXPECT_LT(Since(start), 1s);
    device.join();
    EXPECT_FALSE(Port.IsOpen());

    // No error storm left behind: an idle second costs this thread next to no CPU.
    const std::chrono::nanoseconds cpuBefore = ThreadCpuTime();
    PumpUntil([] { return false; }, 300ms);
    EXPECT_LT(ThreadCpuTime() - cpuBefore, 60ms);

    EXPECT_THROW(Port.PutString("US"), TPortLost);

    // The next open opens afresh, here on the device's new line.
    TPtyPeer replacement;
    Port.SetPortName(replacement.SlavePath());
    Port.SetOpen(true);
    replacement.Write("OK");
    EXPECT_TRUE(Port.WaitForString("OK", 5, responsive, true));
    Port.PutString("US");
    EXPECT_EQ(replacement.Read(2, 2s), "US");
}

INSTANTIATE_TEST_SUITE_P(Link, TPortLossTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Responsive" : "Plain"; });

TEST_F(TComPortTest, FullDriverQueueIsNotALostPort)
{
    // A device that stops reading lets the OS's queue fill up until writes
    // would block; that is back-pressure, not a vanished device.
    const std::string block(TComPort::kOutSize, 'x');
    std::size_t queued = 0;
    for (int round = 0; round < 40; ++round) {
        if (Port.OutBuffUsed() == 0) {
            Port.PutString(block);
            queued += block.size();
        }
        EXPECT_FALSE(Port.WaitForString("never", 0, true, false));
        ASSERT_TRUE(Port.IsOpen()) << "after " << queued << " bytes";
    }
    ASSERT_GT(Port.OutBuffUsed(), 0u) << "the OS took everything; the test needs a larger burst";

    // Once the device reads again, everything arrives and the port goes on.
    EXPECT_EQ(Peer.Read(queued, 10s).size(), queued);
    Port.PutString("US");
    EXPECT_FALSE(Port.WaitForString("never", 0, true, false));
    EXPECT_EQ(Peer.Read(2, 2s), "US");
}

// Waits until a byte the device wrote has reached the driver's receive queue
// (the pty's line discipline), without letting the port read it.
bool ReachesTheDriver(const std::string& slavePath)
{
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    const bool ready = ::poll(&entry, 1, 2000) == 1 && (entry.revents & POLLIN) != 0;
    ::close(fd);
    return ready;
}

class TDiscardTest : public TComPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TDiscardTest, BytesBeforeTheDropNeverCountBytesAfterItDo)
{
    const bool inTheStore = GetParam();
    Peer.Write("OK");
    if (inTheStore) {
        ASSERT_TRUE(PumpUntil([&] { return Port.InBuffUsed() == 2; }, 2s));
    } else {
        ASSERT_TRUE(ReachesTheDriver(Peer.SlavePath()));
        ASSERT_EQ(Port.InBuffUsed(), 0u) << "the port has read the bytes already";
    }

    Port.DiscardInput();

    EXPECT_EQ(Port.InBuffUsed(), 0u);
    EXPECT_FALSE(Port.WaitForString("K", 2, true, false));
    // What the device sends next counts, and nothing stale joins it.
    Peer.Write("K");
    EXPECT_FALSE(Port.WaitForString("OK", 2, true, false));
    Peer.Write("OK");
    EXPECT_TRUE(Port.WaitForString("OK", 20, true, false));
    EXPECT_TRUE(Port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Link, TDiscardTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InTheStore" : "InTheDriver"; });

TEST_F(TComPortTest, DropLeavesQueuedOutputAlone)
{
    Port.PutString("US");
    Port.DiscardInput();
    EXPECT_FALSE(Port.WaitForString("never", 0, true, false));  // hands the queue to the OS
    EXPECT_EQ(Peer.Read(2, 2s), "US");
}


// The command-line flasher runs one port per worker thread.
TEST(TComPortThreads, PortCreatedAndUsedInAWorkerThread)
{
    TPtyPeer peer;
    std::atomic<TComPort*> running{nullptr};
    std::atomic<bool> firstSeen{false};
    std::string failure;
    bool cancelled = false;

    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            TComPort port;
            port.SetPortName(peer.SlavePath());
            port.SetOpen(true);
            running = &port;
            port.PutString("US");
            firstSeen = port.WaitForString("OK", 100, true, true);
            try {
                port.WaitForString("never", 100, true, false);
            } catch (const TCommandCancelled&) {
                cancelled = true;
            }
            running = nullptr;
        } catch (const std::exception& error) {
            failure = error.what();
            running = nullptr;
        }
    }));
    worker->start();

    EXPECT_EQ(peer.Read(2, 5s), "US");
    peer.Write("ok");
    EXPECT_TRUE(PumpUntil([&] { return firstSeen.load(); }, 5s));
    std::this_thread::sleep_for(50ms);
    const Clock::time_point start = Clock::now();
    if (TComPort* port = running.load())
        port->RequestCancel();
    EXPECT_TRUE(worker->wait(QDeadlineTimer(5000)));
    EXPECT_LT(Since(start), 1s);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(cancelled);
}

struct TRefusalCase {
    const char* Name;
    std::string Device;
    std::string Message;  // exact when it does not start with '~'; else a part of it
    TLinkErrorKind Kind;  // what the front ends decide on
};

void PrintTo(const TRefusalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class TOpenRefusalTest : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(TOpenRefusalTest, RefusedOpenLeavesThePortClosedAndKeepsTheChoice)
{
    int prompts = 0;
    TComPort port([&](const std::vector<TPortInfo>&) -> std::optional<std::string> {
        ++prompts;
        return std::nullopt;
    });
    port.SetPortName(GetParam().Device);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            port.SetOpen(true);
            ADD_FAILURE() << "open succeeded";
        } catch (const TLinkError& error) {
            const std::string& want = GetParam().Message;
            if (want.front() == '~') {
                EXPECT_NE(std::string(error.what()).find(want.substr(1)), std::string::npos)
                    << error.what();
            } else {
                EXPECT_EQ(error.what(), want);
            }
            EXPECT_EQ(error.Kind(), GetParam().Kind);
        }
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.PortName(), GetParam().Device);
    }
    EXPECT_EQ(prompts, 0);
}

// Paths that are no serial line are refused by what they are, before
// anything opens them; the messages leave the naming of the port to the
// front end.
INSTANTIATE_TEST_SUITE_P(
    Link, TOpenRefusalTest,
    ::testing::Values(
        TRefusalCase{"Missing", "/dev/ttyVESSARO-missing", "ie_BadId - Specified comport doesn't exist",
                     TLinkErrorKind::NoSuchPort},
        TRefusalCase{"MissingFolder", "/dev/VESSARO-missing/tty0", "ie_BadId - Specified comport doesn't exist",
                     TLinkErrorKind::NoSuchPort},
        // /dev/null may be the test's own standard input, which is refused in words of its own.
        TRefusalCase{"NullDevice", "/dev/null", "~not a serial port", TLinkErrorKind::NotASerialLine},
        TRefusalCase{"RegularFile", "/proc/self/exe", "not a serial port (a regular file)",
                     TLinkErrorKind::NotASerialLine},
        TRefusalCase{"Directory", "/dev", "not a serial port (a directory)", TLinkErrorKind::NotASerialLine},
        TRefusalCase{"PseudoTerminalMaster", "/dev/ptmx", "not a serial port (a terminal without a serial line)",
                     TLinkErrorKind::NotASerialLine}),
    [](const auto& info) { return std::string(info.param.Name); });

// The terminals and devices of this machine that are no serial lines: a
// virtual console, the console, a device that is no terminal at all.
TEST(TComPortOpen, TerminalsAndDevicesWithoutASerialLineAreRefused)
{
    struct TDeviceCase {
        const char* Path;
        const char* Message;
    };
    int seen = 0;
    for (const TDeviceCase& c : {TDeviceCase{"/dev/tty1", "not a serial port (a terminal without a serial line)"},
                                 TDeviceCase{"/dev/console", "not a serial port (a terminal without a serial line)"},
                                 TDeviceCase{"/dev/zero", "not a serial port (a device that is no terminal)"},
                                 TDeviceCase{"/dev/watchdog", "not a serial port (a device that is no terminal)"}}) {
        if (::access(c.Path, F_OK) != 0)
            continue;   // not on every machine (a container has no virtual consoles)
        ++seen;
        SCOPED_TRACE(c.Path);
        TComPort port;
        port.SetPortName(c.Path);
        try {
            port.SetOpen(true);
            ADD_FAILURE() << "open succeeded";
        } catch (const TLinkError& error) {
            EXPECT_STREQ(error.what(), c.Message);
        }
        EXPECT_FALSE(port.IsOpen());
    }
    EXPECT_GT(seen, 0);
}

// The refusal comes before any open: a watchdog, for one, starts counting
// down as soon as it is opened and would reset the machine. Shown on a FIFO,
// whose reader sees a hang-up once a writer has opened it and gone.
TEST(TComPortOpen, RefusedPathIsNeverOpened)
{
    const std::filesystem::path fifo = std::filesystem::temp_directory_path() / "vessaro-check-fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader on the FIFO: an open for writing would succeed at once and show here.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    TComPort port;
    port.SetPortName(fifo.string());
    try {
        port.SetOpen(true);
        ADD_FAILURE() << "open succeeded";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "not a serial port (a FIFO)");
    }
    // A writer that opened and closed the FIFO leaves the reader a hang-up.
    pollfd p{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the FIFO was opened";
    ::close(reader);
    std::filesystem::remove(fifo);
}

// A path is bytes: one that is no text in the system's encoding (a link
// named in Latin-1 on a UTF-8 system) still opens the device it names.
TEST(TComPortOpen, PathThatIsNotUtf8Opens)
{
    TPtyPeer peer;
    const vessaro_test::TTempFolder folder;
    const std::string link = folder.Path().string() + "/port-\xE4\xFF";
    ASSERT_EQ(::symlink(peer.SlavePath().c_str(), link.c_str()), 0);
    TComPort port;
    port.SetPortName(link);
    port.SetOpen(true);
    ASSERT_TRUE(port.IsOpen());
    peer.Write("OK");
    EXPECT_TRUE(port.WaitForString("OK", 20, true, false));
    port.PutString("US");
    EXPECT_FALSE(port.WaitForString("never", 0, true, false));
    EXPECT_EQ(peer.Read(2, 2s), "US");
}

// A name without a folder is a device in /dev ("ttyUSB0"), as QSerialPort
// has it; one that is nothing there but a file in the current folder (the
// HEX file given as the port) is that file, and refused for what it is.
TEST(TComPortOpen, NameWithoutAFolderIsInDevOrElseHere)
{
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path here = std::filesystem::temp_directory_path() / "vessaro-port-names";
    std::filesystem::create_directories(here);
    std::filesystem::current_path(here);
    std::ofstream("firmware.hex") << ":00000001FF\n";
    std::ofstream("null") << "a file here that is also a device in /dev\n";

    EXPECT_EQ(TComPort::LocationOf("ttyVESSARO-missing"), "/dev/ttyVESSARO-missing");
    EXPECT_EQ(TComPort::LocationOf("null"), "/dev/null");
    EXPECT_EQ(TComPort::LocationOf("firmware.hex"), "./firmware.hex");
    EXPECT_EQ(TComPort::LocationOf("../x"), "../x");
    EXPECT_EQ(TComPort::LocationOf("/dev/ttyS0"), "/dev/ttyS0");
    for (const char* name : {"firmware.hex", "./firmware.hex"}) {
        SCOPED_TRACE(name);
        TComPort port;
        port.SetPortName(name);
        try {
            port.SetOpen(true);
            ADD_FAILURE() << "open succeeded";
        } catch (const TLinkError& error) {
            EXPECT_STREQ(error.what(), "not a serial port (a regular file)");
        }
        EXPECT_EQ(port.PortName(), name);
    }

    std::filesystem::current_path(before);
    std::filesystem::remove_all(here);
}

TEST(TComPortOpen, PermissionRefusalNamesTheGroup)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any device";
    TPtyPeer peer;
    ASSERT_EQ(::chmod(peer.SlavePath().c_str(), 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(peer.SlavePath().c_str(), &st), 0);
    const std::string group = ::getgrgid(st.st_gid)->gr_name;

    TComPort port;
    port.SetPortName(peer.SlavePath());
    try {
        port.SetOpen(true);
        ADD_FAILURE() << "open succeeded";
    } catch (const TLinkError& error) {
        EXPECT_EQ(error.what(), "Permission denied (add your user to the group '" + group + "' and log in again)");
    }
}

TEST(TComPortOpen, PortHeldByAnotherPortIsRefused)
{
    TPtyPeer peer;
    TComPort first;
    first.SetPortName(peer.SlavePath());
    first.SetOpen(true);

    TComPort second;
    second.SetPortName(peer.SlavePath());
    try {
        second.SetOpen(true);
        ADD_FAILURE() << "second open succeeded";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "ie_Open - device already open");
        EXPECT_EQ(error.Kind(), TLinkErrorKind::InUse);
    }
    EXPECT_FALSE(second.IsOpen());

    // The refused open left the holder's line alone.
    peer.Write("OK");
    EXPECT_TRUE(first.WaitForString("OK", 5, true, false));

    first.SetOpen(false);
    second.SetOpen(true);
    EXPECT_TRUE(second.IsOpen());
}

// Terminal programs such as picocom claim a port with flock() rather than a
// lock file; such a port is held just the same.
TEST(TComPortOpen, PortLockedByAnotherProgramIsRefused)
{
    TPtyPeer peer;
    const int fd = ::open(peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    TComPort port;
    port.SetPortName(peer.SlavePath());
    try {
        port.SetOpen(true);
        ADD_FAILURE() << "open succeeded while another program holds the port";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "ie_Open - device already open");
    }
    EXPECT_FALSE(port.IsOpen());

    ::close(fd);
    port.SetOpen(true);
    EXPECT_TRUE(port.IsOpen());
}

TEST(TComPortOpen, PortHeldByAnotherProcessIsRefused)
{
    TPtyPeer peer;
    QProcess holder;
    holder.start(QStringLiteral(VESSARO_PORT_HOLDER), {QString::fromStdString(peer.SlavePath())});
    ASSERT_TRUE(holder.waitForStarted(5000));
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed().toStdString(), "open");

    TComPort port;
    port.SetPortName(peer.SlavePath());
    try {
        port.SetOpen(true);
        ADD_FAILURE() << "open succeeded while another process holds the port";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "ie_Open - device already open");
    }

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    port.SetOpen(true);
    EXPECT_TRUE(port.IsOpen());
}

// Who holds a port, for the message that it is already open: a lock file
// that names a live process first, then the claim's flock (/proc/locks),
// then any process that has the device open.
class TDeviceHolderTest : public ::testing::Test {
protected:
    // A process that only sleeps, with `stdinPath` (if any) as its standard
    // input; killed when the test no longer needs it.
    struct TSleeper {
        QProcess Process;
        ~TSleeper()
        {
            Process.kill();
            Process.waitForFinished(5000);
        }
        qint64 processId() const { return Process.processId(); }
    };
    static std::unique_ptr<TSleeper> StartSleeper(const std::string& stdinPath = {})
    {
        auto sleeper = std::make_unique<TSleeper>();
        if (!stdinPath.empty())
            sleeper->Process.setStandardInputFile(QString::fromStdString(stdinPath));
        sleeper->Process.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        EXPECT_TRUE(sleeper->Process.waitForStarted(5000));
        return sleeper;
    }

    std::filesystem::path LockFolder() const
    {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("vessaro-locks-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder;
    }
    void TearDown() override { std::filesystem::remove_all(LockFolder()); }

    TPtyPeer Peer;
};

TEST_F(TDeviceHolderTest, ClaimNamesTheHolderThenAnyProcessWithTheDeviceOpen)
{
    // A process that merely has the device open, started first so that a
    // look through /proc would meet it first: the claim's holder comes first.
    const auto reader = StartSleeper(Peer.SlavePath());
    QProcess holder;
    holder.start(QStringLiteral(VESSARO_PORT_HOLDER), {QString::fromStdString(Peer.SlavePath())});
    ASSERT_TRUE(holder.waitForStarted(5000));
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed().toStdString(), "open");

    const auto found = FindDeviceHolder(Peer.SlavePath(), {});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Pid, holder.processId());
    // The kernel keeps the first 15 bytes of a program's name.
    EXPECT_EQ(found->Name, "link_port_holde");
    EXPECT_EQ(HolderText(*found), "link_port_holde (pid " + std::to_string(holder.processId()) + ")");

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    // Without a claim, a process that has the device open is the holder.
    const auto left = FindDeviceHolder(Peer.SlavePath(), {});
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->Pid, reader->processId());
    EXPECT_EQ(left->Name, "sleep");
}

TEST_F(TDeviceHolderTest, LockFileOfALiveProcessComesFirst)
{
    // "/dev/pts/7" has lock files "LCK..7" (its name) or "LCK..pts_7" (its path below /dev).
    const std::string below = Peer.SlavePath().substr(5);
    const std::string name = below.substr(below.find('/') + 1);
    const std::string folder = LockFolder().string();
    const std::vector<const char*> folders = {folder.c_str()};
    const auto claimant = StartSleeper();   // named by the lock file only
    const auto user = StartSleeper(Peer.SlavePath());

    for (const std::string& lockName : {"LCK.." + name, "LCK..pts_" + name}) {
        SCOPED_TRACE(lockName);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // As UUCP writes it: ten columns, blank-padded, and a line end.
        std::ofstream(folder + "/" + lockName) << "      " << claimant->processId() << "\n";
        const auto found = FindDeviceHolder(Peer.SlavePath(), folders);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->Pid, claimant->processId());
    }

    // A lock file left by a process that has ended names nobody.
    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForFinished(5000));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/LCK.." + name) << ended.processId() << "\n";
    const auto found = FindDeviceHolder(Peer.SlavePath(), folders);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Pid, user->processId());
}

TEST(TComPortPrompt, CancelledPromptLeavesNoPortChosen)
{
    int prompts = 0;
    TComPort port([&](const std::vector<TPortInfo>& ports) -> std::optional<std::string> {
        ++prompts;
        for (const TPortInfo& info : ports)
            EXPECT_EQ(info.Device.find("/dev/pts"), std::string::npos) << info.Device;
        return std::nullopt;
    });
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            port.SetOpen(true);
            ADD_FAILURE() << "open succeeded";
        } catch (const TLinkError& error) {
            EXPECT_STREQ(error.what(), "The ComNumber property of the TApdComPort has not been set");
        }
        EXPECT_EQ(prompts, attempt);  // asked again each time
        EXPECT_EQ(port.PortName(), "");
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST(TComPortPrompt, ChosenPortIsKeptWhateverTheOpenGives)
{
    TPtyPeer peer;
    int prompts = 0;
    TComPort port([&](const std::vector<TPortInfo>&) -> std::optional<std::string> {
        ++prompts;
        return "/dev/ttyVESSARO-missing";
    });
    EXPECT_THROW(port.SetOpen(true), TLinkError);
    EXPECT_THROW(port.SetOpen(true), TLinkError);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(port.PortName(), "/dev/ttyVESSARO-missing");

    // And a port chosen in the prompt that opens is used.
    TComPort other([&](const std::vector<TPortInfo>&) { return std::optional<std::string>(peer.SlavePath()); });
    other.SetOpen(true);
    EXPECT_TRUE(other.IsOpen());
    EXPECT_EQ(other.PortName(), peer.SlavePath());
}

TEST(TComPortList, AvailablePortsAreSortedAndNeverPseudoTerminals)
{
    TPtyPeer peer;
    const std::vector<TPortInfo> ports = TComPort::AvailablePorts();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_NE(ports[i].Device, peer.SlavePath());
        EXPECT_EQ(ports[i].Device.find("/pts/"), std::string::npos);
        if (i > 0) {
            EXPECT_LT(ports[i - 1].Device, ports[i].Device);
        }
    }
}

}  // namespace
