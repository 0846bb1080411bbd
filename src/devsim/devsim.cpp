#include "devsim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "unique_fd.h"
#include "wake_pipe.h"
#include "wire_format.h"

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

// The contact request, byte by byte: the device watches for its two bytes
// in a row.
constexpr std::uint8_t kRequestFirst = static_cast<std::uint8_t>(wire::kContactRequest[0]);
constexpr std::uint8_t kRequestSecond = static_cast<std::uint8_t>(wire::kContactRequest[1]);
static_assert(wire::kContactRequest.size() == 2);
constexpr int kSectorSize = static_cast<int>(wire::kSectorSize);

// Bits a byte takes on the line: start bit, 8 data bits, stop bit.
constexpr int kBitsPerByte = 10;
// The record of idle bytes is for tests and diagnosis; a simulator left
// running for days next to a tool that keeps knocking must not grow without end.
constexpr std::size_t kIdleBytesCap = std::size_t{1} << 20;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void SetFdFlags(int fd, int statusFlags)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | statusFlags) < 0)
        ThrowErrno("fcntl");
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        ThrowErrno("fcntl");
}

TClock::duration ByteTime(int baud)
{
    if (baud <= 0)
        return TClock::duration::zero();
    using namespace std::chrono;
    return duration_cast<TClock::duration>(nanoseconds(seconds(kBitsPerByte)) / baud);
}

// Bytes as a trace shows them: printable ASCII as it is, in quotes; any
// other byte, the backslash and the quote as \xHH, the escape that the
// scenarios' TEXT takes.
std::string Quoted(std::string_view bytes)
{
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            text += escaped;
        }
    }
    return text + '"';
}

std::string SectorName(int sector)
{
    char text[32];
    std::snprintf(text, sizeof text, "sector %03d", sector);
    return text;
}

std::string HexByte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// A trace shows the first sector, every 50th and the last: enough to follow
// a transfer without 489 lines.
constexpr int kTraceEverySector = 50;

timespec ToTimespec(TClock::duration d)
{
    using namespace std::chrono;
    if (d < TClock::duration::zero())
        d = TClock::duration::zero();
    const auto secs = duration_cast<seconds>(d);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(d - secs).count());
    return ts;
}

} // namespace

class TDeviceSimulator::TImpl {
public:
    TImpl(TDevSimOptions options, TDevSimEventSink onEvent);
    ~TImpl();
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    const std::string& SlavePath() const { return SlavePath_; }
    TDevSimReport Report() const;
    void CloseLine();
    bool WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const;
    bool WaitUntilReadByTool(std::chrono::milliseconds timeout) const;

private:
    struct TInByte {
        TTime Arrival;
        std::uint8_t Byte;
    };
    enum class TOutKind {
        Plain,
        Ack,                  // an acknowledgement: its sector's successor may come
        Echo,                 // the checksum echo: sending it ends the transfer
    };
    struct TOutByte {
        TTime Ready;          // the device wants to send it from this moment
        std::uint8_t Byte;
        TOutKind Kind;
        std::uint64_t AckNumber; // Ack: which one (1, 2, ... over the simulator's life)
    };
    enum class TState { Idle, Transfer };

    void Run();
    void Wake() const { Wake_.Wake(); }
    void ReadInput(TTime now);
    void RunDueEvents(TTime now);
    TTime NextOutputTime() const;
    TTime NextInputTime() const;
    void WriteHead(TTime due);
    void TakeByte(std::uint8_t byte, TTime at);
    void TakeImageByte(std::uint8_t byte, TTime at);
    void Queue(std::string_view bytes, TTime ready, TOutKind kind = TOutKind::Plain);
    void EndTransfer();   // caller holds Mutex_
    void CloseLineNow();
    // A line for the trace, handed out by FlushEvents once no lock is held.
    void Note(std::string event);
    void FlushEvents();

    const TDevSimOptions Options_;
    const TDevSimEventSink OnEvent_;
    std::vector<std::string> Events_;   // serving thread only
    const TClock::duration ByteTime_;   // zero: unpaced

    TUniqueFd Master_;
    TUniqueFd Slave_;                         // our own: keeps the master from seeing a hang-up while no tool is connected;
                                        // closed under Mutex_
    TWakePipe Wake_;
    std::string SlavePath_;

    // Serving thread only.
    std::deque<TInByte> Input_;         // read from the pty, waiting for their arrival on the simulated line
    std::deque<TOutByte> Output_;       // ordered by Ready
    std::atomic<std::size_t> Unsent_{0}; // Output_.size(), for other threads
    TTime LastArrival_{};
    TTime LastWrite_{};
    bool OutputBlocked_ = false;        // the tool's receive buffer is full; wait for room
    TState State_ = TState::Idle;
    bool PrevWasRequestFirst_ = false;
    bool RequestSeen_ = false;          // a "US" since the last transfer: a start byte now begins one
    int ImageBytes_ = 0;                // received in the running transfer
    std::uint64_t AcksQueued_ = 0;      // acknowledgements decided on
    std::uint64_t AcksWritten_ = 0;     // of those, written to the line (the first byte of a double one counts)

    // Shared, behind Mutex_.
    mutable std::mutex Mutex_;
    mutable std::condition_variable_any Changed_;
    TDevSimReport Report_;
    bool TransferEnded_ = false;
    bool CloseRequested_ = false;
    bool StopRequested_ = false;

    std::thread Thread_;                // last: starts when everything above is ready
};

TDeviceSimulator::TImpl::TImpl(TDevSimOptions options, TDevSimEventSink onEvent)
    : Options_(std::move(options)), OnEvent_(std::move(onEvent)), ByteTime_(ByteTime(Options_.PaceBaud))
{
    Report_.Image.assign(wire::kImageSize, wire::kErasedByte);

    Master_ = TUniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!Master_)
        ThrowErrno("posix_openpt");
    if (::grantpt(Master_.Get()) < 0)
        ThrowErrno("grantpt");
    if (::unlockpt(Master_.Get()) < 0)
        ThrowErrno("unlockpt");
    std::array<char, 128> name{};
    if (const int rc = ::ptsname_r(Master_.Get(), name.data(), name.size()); rc != 0) {
        errno = rc;
        ThrowErrno("ptsname_r");
    }
    SlavePath_ = name.data();
    SetFdFlags(Master_.Get(), O_NONBLOCK);

    Slave_ = TUniqueFd(::open(SlavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!Slave_)
        ThrowErrno("open pty slave");
    // A serial line translates nothing: all 256 byte values pass both ways,
    // whatever the tool does or does not set when it opens the slave.
    termios tio{};
    if (::tcgetattr(Slave_.Get(), &tio) < 0)
        ThrowErrno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(Slave_.Get(), TCSANOW, &tio) < 0)
        ThrowErrno("tcsetattr");

    Thread_ = std::thread([this] { Run(); });
}

TDeviceSimulator::TImpl::~TImpl()
{
    {
        std::lock_guard lock(Mutex_);
        StopRequested_ = true;
    }
    Wake();
    Thread_.join();
}

void TDeviceSimulator::TImpl::Note(std::string event)
{
    if (OnEvent_)
        Events_.push_back(std::move(event));
}

void TDeviceSimulator::TImpl::FlushEvents()
{
    for (const std::string& event : Events_)
        OnEvent_(event);
    Events_.clear();
}

TDevSimReport TDeviceSimulator::TImpl::Report() const
{
    std::lock_guard lock(Mutex_);
    return Report_;
}

void TDeviceSimulator::TImpl::CloseLine()
{
    std::unique_lock lock(Mutex_);
    if (Report_.LineClosed)
        return;
    CloseRequested_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    // The descriptors belong to the serving thread; returning only once it has
    // closed them lets the caller rely on the far end being gone.
    Changed_.wait(lock, [this] { return Report_.LineClosed; });
}

bool TDeviceSimulator::TImpl::WaitUntilReadByTool(std::chrono::milliseconds timeout) const
{
    // The pty tells nobody when the slave side reads, so this looks now and
    // then; it is meant for the moment before a simulator goes away.
    constexpr auto kLook = std::chrono::milliseconds(2);
    const auto deadline = TClock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(Mutex_);
            if (!Slave_)
                return false;
            // Poll, not FIONREAD: a byte just written to the master may still
            // be on its way into the slave's read buffer, where FIONREAD does
            // not count it yet; polling the slave moves it there first.
            pollfd p{Slave_.Get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready == 0 && Unsent_.load() == 0)
                return true;
        }
        if (TClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kLook);
    }
}

bool TDeviceSimulator::TImpl::WaitForTransferEnd(std::chrono::milliseconds timeout,
                                                 std::stop_token stop) const
{
    // Clamped so that "wait for ever" (a huge timeout) cannot overflow the clock.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    const auto deadline = TClock::now() + std::min(timeout, kLongest);
    std::unique_lock lock(Mutex_);
    return Changed_.wait_until(lock, stop, deadline, [this] { return TransferEnded_; });
}

void TDeviceSimulator::TImpl::Run()
{
#if defined(__linux__)
    // Byte times are about a millisecond; the default timer slack of 50 us
    // would add to every acknowledgement of a paced upload.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    for (;;) {
        std::array<pollfd, 2> fds{};
        fds[0] = {Wake_.ReadFd(), POLLIN, 0};
        nfds_t count = 1;
        if (Master_) {
            fds[1] = {Master_.Get(), static_cast<short>(POLLIN | (OutputBlocked_ ? POLLOUT : 0)), 0};
            count = 2;
        }
        TTime next = TTime::max();
        next = std::min(NextInputTime(), NextOutputTime());
        timespec timeout{};
        const timespec* timeoutPtr = nullptr;
        if (next != TTime::max()) {
            timeout = ToTimespec(next - TClock::now());
            timeoutPtr = &timeout;
        }

        // ppoll fails otherwise only on a broken descriptor set, a fault of
        // ours; the thread then ends the program rather than spin.
        if (::ppoll(fds.data(), count, timeoutPtr, nullptr) < 0 && errno != EINTR)
            ThrowErrno("ppoll");
        const TTime now = TClock::now();

        if (fds[0].revents != 0) {
            Wake_.Drain();
            bool close = false;
            {
                std::lock_guard lock(Mutex_);
                if (StopRequested_)
                    return;
                close = std::exchange(CloseRequested_, false);
            }
            if (close)
                CloseLineNow();
        }
        if (count == 2 && Master_) {
            if ((fds[1].revents & POLLOUT) != 0)
                OutputBlocked_ = false;
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                ReadInput(now);
        }
        RunDueEvents(now);
        FlushEvents();
    }
}

void TDeviceSimulator::TImpl::ReadInput(TTime now)
{
    std::array<std::uint8_t, 4096> buffer{};
    while (Master_) {
        const ssize_t got = ::read(Master_.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            // Cannot happen while our own slave descriptor is open; should it
            // happen anyway, a dead line must not turn into a poll storm.
            CloseLineNow();
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            // On a real line a byte is complete one byte time after it began,
            // and it cannot begin before the previous one has ended.
            TTime arrival = now;
            if (ByteTime_ != TClock::duration::zero())
                arrival = std::max(now, LastArrival_) + ByteTime_;
            LastArrival_ = arrival;
            Input_.push_back({arrival, buffer[static_cast<std::size_t>(i)]});
        }
    }
}

TTime TDeviceSimulator::TImpl::NextInputTime() const
{
    if (Input_.empty())
        return TTime::max();
    if (State_ != TState::Transfer)
        return Input_.front().Arrival;
    // In a transfer only the byte that completes a sector is answered (the
    // acknowledgement, the echo, a fault); the bytes before it are counted
    // and stored. So a paced line wakes at that byte, or at the last byte
    // held when the sector is not yet complete, so that what has arrived is
    // counted - not once a byte, which at 9600 baud is a thousand wake-ups a
    // second for every simulated device.
    const auto toSectorEnd = static_cast<std::size_t>(kSectorSize - ImageBytes_ % kSectorSize);
    return Input_[std::min(toSectorEnd, Input_.size()) - 1].Arrival;
}

TTime TDeviceSimulator::TImpl::NextOutputTime() const
{
    if (Output_.empty() || OutputBlocked_ || !Master_)
        return TTime::max();
    const TOutByte& head = Output_.front();
    if (ByteTime_ == TClock::duration::zero())
        return head.Ready;
    // A byte is written once it has been on the line for a byte time.
    return std::max(head.Ready, LastWrite_) + ByteTime_;
}

void TDeviceSimulator::TImpl::RunDueEvents(TTime now)
{
    // Input and output in the order of their moments on the simulated line, so
    // that a late wake-up changes nothing about what happens in which order.
    for (;;) {
        const TTime in = Input_.empty() ? TTime::max() : Input_.front().Arrival;
        const TTime out = NextOutputTime();
        const TTime first = std::min(in, out);
        if (first == TTime::max() || first > now)
            return;
        if (out <= in) {
            WriteHead(out);
        } else {
            const TInByte byte = Input_.front();
            Input_.pop_front();
            TakeByte(byte.Byte, byte.Arrival);
        }
    }
}

void TDeviceSimulator::TImpl::WriteHead(TTime due)
{
    // On an unpaced line the bytes of one answer (a double acknowledgement,
    // noise and its "K") are due at the same moment and go out in one write,
    // so the tool finds them side by side as it would behind a real UART. A
    // paced line hands over one byte at a time, each at its own moment.
    const bool paced = ByteTime_ != TClock::duration::zero();
    const TTime ready = Output_.front().Ready;
    std::array<std::uint8_t, 256> batch{};
    std::size_t count = 0;
    for (const TOutByte& byte : Output_) {
        const bool sameAnswer = !paced && byte.Ready == ready;
        if (count == batch.size() || (count > 0 && !sameAnswer))
            break;
        batch[count++] = byte.Byte;
    }
    const ssize_t written = ::write(Master_.Get(), batch.data(), count);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        OutputBlocked_ = true;
        return;
    }
    if (written <= 0) {
        CloseLineNow();
        return;
    }
    bool echoSent = false;
    for (ssize_t i = 0; i < written; ++i) {
        const TOutByte& head = Output_.front();
        if (head.Kind == TOutKind::Ack)
            AcksWritten_ = std::max(AcksWritten_, head.AckNumber);
        echoSent = echoSent || head.Kind == TOutKind::Echo;
        Output_.pop_front();
        --Unsent_;
    }
    LastWrite_ = due;
    if (echoSent) {
        std::lock_guard lock(Mutex_);
        Report_.EchoSent = true;
        EndTransfer();
    }
}

void TDeviceSimulator::TImpl::Queue(std::string_view bytes, TTime ready, TOutKind kind)
{
    const std::uint64_t ackNumber = kind == TOutKind::Ack ? AcksQueued_ : 0;
    auto at = std::upper_bound(Output_.begin(), Output_.end(), ready,
                               [](TTime t, const TOutByte& b) { return t < b.Ready; });
    for (const char c : bytes) {
        at = Output_.insert(at, TOutByte{ready, static_cast<std::uint8_t>(c), kind, ackNumber});
        ++at;
        ++Unsent_;
    }
}

void TDeviceSimulator::TImpl::TakeByte(std::uint8_t byte, TTime at)
{
    if (State_ == TState::Transfer) {
        TakeImageByte(byte, at);
        return;
    }
    std::lock_guard lock(Mutex_);
    ++Report_.BytesReceived;
    if (Report_.IdleBytes.size() < kIdleBytesCap)
        Report_.IdleBytes.push_back(byte);

    if (byte == wire::kStartByte && RequestSeen_) {
        State_ = TState::Transfer;
        RequestSeen_ = false;
        PrevWasRequestFirst_ = false;
        ImageBytes_ = 0;
        AcksWritten_ = AcksQueued_;    // one still unsent from an earlier transfer asks for nothing here
        Report_.BytesBeforeAck = 0;
        ++Report_.TransfersStarted;
        Note("start byte " + Quoted(std::string_view(reinterpret_cast<const char*>(&byte), 1)) + ": transfer " +
             std::to_string(Report_.TransfersStarted));
        Report_.TransferStarted = true;
        Report_.TransferComplete = false;
        Report_.EchoSent = false;
        Report_.SectorsReceived = 0;
        Report_.Checksum = 0;
        std::fill(Report_.Image.begin(), Report_.Image.end(), wire::kErasedByte);
        TransferEnded_ = false;
        return;
    }
    if (byte == kRequestSecond && PrevWasRequestFirst_) {
        RequestSeen_ = true;
        ++Report_.HandshakeRequests;
        Note("request " + std::to_string(Report_.HandshakeRequests) + ": " + Quoted(wire::kContactRequest));
        if (!Options_.Silent) {
            ++Report_.HandshakesAnswered;
            // Scheduled, not waited for: the device keeps receiving meanwhile.
            Queue(Options_.Reply, at + Options_.ReplyDelay);
            Note("reply " + Quoted(Options_.Reply) +
                 (Options_.ReplyDelay.count() > 0 ? " in " + std::to_string(Options_.ReplyDelay.count()) + " ms (late)"
                                                  : std::string()));
        } else {
            Note("no reply (silent)");
        }
    }
    PrevWasRequestFirst_ = byte == kRequestFirst;
}

void TDeviceSimulator::TImpl::TakeImageByte(std::uint8_t byte, TTime at)
{
    bool close = false;
    {
        std::lock_guard lock(Mutex_);
        ++Report_.BytesReceived;
        if (AcksWritten_ < AcksQueued_)
            ++Report_.BytesBeforeAck;
        Report_.Image[wire::kFirstOffset + static_cast<std::size_t>(ImageBytes_)] = byte;
        Report_.Checksum = static_cast<std::uint8_t>(Report_.Checksum + byte);
        ++ImageBytes_;
        if (ImageBytes_ % kSectorSize != 0)
            return;

        const int sector = wire::kFirstSector + ImageBytes_ / kSectorSize - 1;
        ++Report_.SectorsReceived;
        const std::string received = SectorName(sector) + " received (" + std::to_string(Report_.SectorsReceived) +
                                     " of " + std::to_string(wire::kSectorCount) + ")";
        if (sector == wire::kLastSector) {
            State_ = TState::Idle;
            Report_.TransferComplete = true;
            ++Report_.TransfersCompleted;
            Report_.LastCompleteImage = Report_.Image;
        }
        if (sector == Options_.CloseAfterSector) {
            Note(received + ": dropping the line (close-at=" + std::to_string(sector) + ")");
            close = true;
        } else if (sector == wire::kLastSector) {
            Note(received + ": checksum " + HexByte(Report_.Checksum));
            if (Options_.Silent || Options_.Echo == TDevSimOptions::TEcho::None) {
                Note(Options_.Silent ? "no echo (silent)" : "no echo (no-echo)");
                EndTransfer();
            } else {
                auto echo = Report_.Checksum;
                if (Options_.Echo == TDevSimOptions::TEcho::Wrong)
                    echo = static_cast<std::uint8_t>(echo + 1);
                Queue(std::string_view(reinterpret_cast<const char*>(&echo), 1), at, TOutKind::Echo);
                Note("echo " + HexByte(echo) +
                     (Options_.Echo == TDevSimOptions::TEcho::Wrong ? " instead of the checksum (wrong-echo)" : ""));
            }
        } else if (sector + 1 == Options_.StopBeforeSector) {
            // The device goes quiet mid-transfer and listens for a new contact.
            Note(received + ": no acknowledgement from here on (stop-at=" + std::to_string(sector + 1) + ")");
            State_ = TState::Idle;
            EndTransfer();
        } else if (!Options_.Silent) {
            // The device answers once the sector is in flash.
            const TTime answer = at + Options_.AckDelay;
            const std::string_view ack = Options_.LowerCaseAck ? wire::kSectorAckLowerCase : wire::kSectorAck;
            ++AcksQueued_;
            Queue(Options_.NoiseBeforeAck, answer);
            Queue(ack, answer, TOutKind::Ack);
            ++Report_.AcksSent;
            if (Options_.DoubleAck) {
                Queue(ack, answer, TOutKind::Ack);
                ++Report_.AcksSent;
            }
            if (sector == wire::kFirstSector || sector % kTraceEverySector == 0) {
                std::string answered = Options_.NoiseBeforeAck;
                answered.append(ack);
                if (Options_.DoubleAck)
                    answered.append(ack);
                Note(received + ": answering " + Quoted(answered));
            }
        } else if (sector == wire::kFirstSector) {
            Note(received + ": no acknowledgement (silent)");
        }
    }
    if (close)
        CloseLineNow();
}

void TDeviceSimulator::TImpl::EndTransfer()
{
    TransferEnded_ = true;
    ++Report_.TransfersEnded;
    Changed_.notify_all();
}

void TDeviceSimulator::TImpl::CloseLineNow()
{
    // Closing the master and our own slave descriptor is what an unplugged
    // cable looks like to the tool: its reads end with EOF or EIO.
    Master_.Reset();
    Input_.clear();
    Output_.clear();
    Unsent_ = 0;
    AcksWritten_ = AcksQueued_;
    OutputBlocked_ = false;
    std::lock_guard lock(Mutex_);
    Slave_.Reset();   // under the lock: WaitUntilReadByTool looks at it
    // A transfer still receiving or still owing its echo ends here.
    if (Report_.TransferStarted && !TransferEnded_)
        EndTransfer();
    State_ = TState::Idle;
    Report_.LineClosed = true;
    Changed_.notify_all();
    Note("line closed");
}

TDeviceSimulator::TDeviceSimulator(TDevSimOptions options, TDevSimEventSink onEvent)
    : Impl_(std::make_unique<TImpl>(std::move(options), std::move(onEvent)))
{
}

TDeviceSimulator::~TDeviceSimulator() = default;

std::string TDeviceSimulator::SlavePath() const
{
    return Impl_->SlavePath();
}

TDevSimReport TDeviceSimulator::Report() const
{
    return Impl_->Report();
}

void TDeviceSimulator::CloseLine()
{
    Impl_->CloseLine();
}

bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds timeout) const
{
    return Impl_->WaitForTransferEnd(timeout, std::stop_token{});
}

bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const
{
    return Impl_->WaitForTransferEnd(timeout, std::move(stop));
}

bool TDeviceSimulator::WaitUntilReadByTool(std::chrono::milliseconds timeout) const
{
    return Impl_->WaitUntilReadByTool(timeout);
}
