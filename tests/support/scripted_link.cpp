/*
 * Stands in for a serial link on a simulated clock, which moves only through Advance and
 * WaitForInput. Arrive schedules input by time, and DeliverDue moves it to Store_ once the clock
 * gets there. Each byte put is recorded and passed to the put handler with its arrival time.
 * TFakeDevice installs itself as that handler and answers through Arrive, so a whole exchange runs
 * on one thread without real waiting.
 */
#include "scripted_link.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// A wait that sleeps this many times in a row without the clock moving and
// without input is spinning; the real port would burn a core there.
constexpr int kMaxIdleWakeups = 3;

} // namespace

TScriptedLink::TScriptedLink(std::int64_t startMs) : NowMs_(startMs) {}

// A time already past is raised to now, so input can't be dated before the clock.
void TScriptedLink::Arrive(std::string_view bytes, std::int64_t atMs)
{
    for (char c : bytes)
        Scheduled_.emplace(std::max(atMs, NowMs_), static_cast<std::uint8_t>(c));
}

void TScriptedLink::OnPut(std::function<void(std::uint8_t, std::int64_t)> handler)
{
    PutHandler_ = std::move(handler);
}

void TScriptedLink::OnProcessEvents(std::function<void()> handler)
{
    EventsHandler_ = std::move(handler);
}

// Switches on line timing; while ByteTimeUs_ is 0, bytes arrive the moment they are put. Ten bits
// per byte at 9600 baud give 1041 µs, rounded down.
void TScriptedLink::ModelLine(int baud, std::size_t capacity)
{
    if (baud <= 0 || capacity == 0)
        throw std::logic_error("TScriptedLink: a line needs a baud rate and a queue");
    constexpr std::int64_t kBitsPerByte = 10;
    ByteTimeUs_ = kBitsPerByte * 1'000'000 / baud;
    OutCapacity_ = capacity;
}

void TScriptedLink::FailOpen(std::string message)
{
    OpenFailure_ = std::move(message);
}

// The index counts bytes over all puts so far, not within one block. The failure fires once and is
// then forgotten.
void TScriptedLink::FailPutAt(std::size_t index, std::string message)
{
    PutFailure_ = TPutFailure{index, std::move(message), false};
}

void TScriptedLink::LosePortAt(std::size_t index, std::string message)
{
    PutFailure_ = TPutFailure{index, std::move(message), true};
}

void TScriptedLink::Advance(std::int64_t ms)
{
    if (ms < 0)
        throw std::logic_error("TScriptedLink: time does not run backwards");
    NowMs_ += ms;
}

std::string TScriptedLink::PutBytes() const
{
    std::string bytes;
    bytes.reserve(Puts_.size());
    for (const TPut& put : Puts_)
        bytes += static_cast<char>(put.Byte);
    return bytes;
}

std::string TScriptedLink::PendingInput()
{
    DeliverDue();
    return {Store_.begin(), Store_.end()};
}

void TScriptedLink::SetOpen(bool open)
{
    if (!open) {
        ++CloseCalls_;
        Open_ = false;
        return;
    }
    ++OpenCalls_;
    if (Open_)
        return;
    if (OpenFailure_) {
        // Cleared before the throw, so the next attempt to open succeeds.
        const std::string message = std::move(*OpenFailure_);
        OpenFailure_.reset();
        throw TLinkError(message);
    }
    Open_ = true;
}

void TScriptedLink::PutString(std::string_view bytes)
{
    Put(bytes, false);
}

void TScriptedLink::PutChar(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    Put(std::string_view(&c, 1), true);
}

void TScriptedLink::Put(std::string_view bytes, bool viaPutChar)
{
    if (!Open_)
        throw std::logic_error("TScriptedLink: put on a closed port");
    if (InPutHandler_)
        throw std::logic_error("TScriptedLink: the device script must not put");
    // The whole block fails and none of it is recorded. With 100 bytes put and index 150, a block
    // of 128 throws, since 150 is below 228.
    if (PutFailure_ && PutFailure_->Index < Puts_.size() + bytes.size()) {
        const TPutFailure failure = std::move(*PutFailure_);
        PutFailure_.reset();
        if (failure.Lost)
            throw TPortLost(failure.Message);
        throw TLinkError(failure.Message);
    }
    if (ByteTimeUs_ > 0) {
        // Bytes that have left by now free their places first. A block that still doesn't fit is
        // refused whole.
        while (!LeavingAtUs_.empty() && LeavingAtUs_.front() <= NowMs_ * 1000)
            LeavingAtUs_.pop_front();
        if (LeavingAtUs_.size() + bytes.size() > OutCapacity_)
            throw TLinkError("Output buffer too small for block");
    }
    for (char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        Puts_.push_back({byte, NowMs_, viaPutChar});
        const std::int64_t arrivesAtMs = SendOneByte();
        if (PutHandler_) {
            // The flag lets the check above catch a handler that puts bytes itself, which would
            // re-enter this loop.
            InPutHandler_ = true;
            PutHandler_(byte, arrivesAtMs);
            InPutHandler_ = false;
        }
    }
}

std::int64_t TScriptedLink::SendOneByte()
{
    if (ByteTimeUs_ == 0)
        return NowMs_;
    // A byte starts once the line is free, or now if it is idle. At 9600 baud two bytes put at
    // time 0 leave after 1041 and 2082 µs.
    const std::int64_t leavesAtUs = std::max(LineFreeAtUs_, NowMs_ * 1000) + ByteTimeUs_;
    LineFreeAtUs_ = leavesAtUs;
    LeavingAtUs_.push_back(leavesAtUs);
    // Rounded up, so that a byte is never reported before it has left: 1041 µs becomes 2 ms.
    return (leavesAtUs + 999) / 1000;
}

bool TScriptedLink::WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                                  bool ignoreCase)
{
    if (!Open_)
        throw std::logic_error("TScriptedLink: wait on a closed port");
    if (pattern.empty() || pattern.size() > 255)
        throw std::logic_error("TScriptedLink: a pattern has 1 to 255 bytes");
    ++WaitCalls_;
    return RunWaitForString(*this, pattern, timeoutTicks, responsive, ignoreCase);
}

void TScriptedLink::DiscardInput()
{
    ++DiscardCalls_;
    // Input due by now must be in Store_ to be dropped; bytes scheduled for later survive the
    // discard.
    DeliverDue();
    Store_.clear();
}

// Doesn't move the clock; an empty result means nothing is due yet.
std::optional<std::uint8_t> TScriptedLink::TakeByte()
{
    DeliverDue();
    if (Store_.empty())
        return std::nullopt;
    const std::uint8_t byte = Store_.front();
    Store_.pop_front();
    return byte;
}

void TScriptedLink::ProcessPendingEvents()
{
    ++ProcessEventsCalls_;
    if (EventsHandler_)
        EventsHandler_();
}

// Jumps the clock to the next arrival or to untilMs, whichever is earlier. At 100 with a limit of
// 500 and a byte due at 230, it ends at 230 with that byte in Store_.
void TScriptedLink::WaitForInput(std::int64_t untilMs, bool /*responsive*/)
{
    DeliverDue();
    if (!Store_.empty())
        return;
    std::int64_t wakeAt = untilMs;
    if (!Scheduled_.empty())
        wakeAt = std::min(wakeAt, Scheduled_.begin()->first);
    if (wakeAt <= NowMs_) {
        // Legitimate once (the events handler moved the clock past the give-up
        // time); again and again it is a busy loop.
        if (++IdleWakeups_ > kMaxIdleWakeups)
            throw std::logic_error("TScriptedLink: the wait spins without sleeping");
        return;
    }
    IdleWakeups_ = 0;
    NowMs_ = wakeAt;
    DeliverDue();
}

void TScriptedLink::DeliverDue()
{
    while (!Scheduled_.empty() && Scheduled_.begin()->first <= NowMs_) {
        Store_.push_back(Scheduled_.begin()->second);
        Scheduled_.erase(Scheduled_.begin());
    }
}

// ---------------------------------------------------------------------------

TFakeDevice::TFakeDevice(TScriptedLink& link, TFakeDeviceOptions options)
    : Link_(link), Options_(std::move(options))
{
    // The handler holds a pointer to this device, so the link must outlive it and the destructor
    // has to take the handler out again.
    Link_.OnPut([this](std::uint8_t byte, std::int64_t atMs) { OnByte(byte, atMs); });
}

TFakeDevice::~TFakeDevice()
{
    Link_.OnPut({});
}

void TFakeDevice::Send(std::string_view bytes, std::int64_t atMs)
{
    Link_.Arrive(bytes, atMs);
}

// Idle looks for "US", which counts as a handshake even when no reply is set, and then for an "O",
// which starts a transfer. From there each byte is data until the last sector or the chosen stop.
void TFakeDevice::OnByte(std::uint8_t byte, std::int64_t atMs)
{
    if (State_ == TState::Idle) {
        if (Previous_ == 'U' && byte == 'S') {
            ++Handshakes_;
            if (Options_.Reply)
                Send(*Options_.Reply, atMs + Options_.ReplyDelayMs);
        } else if (byte == 'O' && Handshakes_ > 0) {
            State_ = TState::Receiving;
            Received_.clear();
            Checksum_ = 0;
            SectorsReceived_ = 0;
            TransferComplete_ = false;
            // No acknowledgement is owed before the first sector, so its bytes can't count as
            // early.
            AckArrivesAtMs_ = atMs;
        }
        Previous_ = byte;
        return;
    }

    // Counts bytes that reach the device before its last acknowledgement is due at the sender, a
    // sign of sending without waiting.
    if (atMs < AckArrivesAtMs_)
        ++BytesBeforeAck_;
    Received_.push_back(byte);
    Checksum_ = static_cast<std::uint8_t>(Checksum_ + byte);
    if (Received_.size() % kSectorSize != 0)
        return;

    ++SectorsReceived_;
    // The last sector is answered with the checksum echo instead of an acknowledgement.
    if (Received_.size() == kEndOffset - kFirstOffset) {
        TransferComplete_ = true;
        State_ = TState::Idle;
        Previous_ = 0;
        if (Options_.Echo == TFakeDeviceOptions::TEcho::None)
            return;
        const std::uint8_t echo =
            Options_.Echo == TFakeDeviceOptions::TEcho::Fixed ? Options_.FixedEcho : Checksum_;
        Send(std::string(1, static_cast<char>(echo)), atMs + Options_.EchoDelayMs);
        return;
    }

    const int nextSector =
        static_cast<int>(kFirstOffset / kSectorSize) + SectorsReceived_;
    // Stays silent and goes back to Idle, so bytes still coming are searched for a handshake and
    // no longer stored.
    if (nextSector == Options_.StopBeforeSector) {
        State_ = TState::Idle;
        Previous_ = 0;
        return;
    }
    // A second acknowledgement without delay travels in the same answer. With delays of 5 and 20
    // ms, a sector finished at 100 is acknowledged at 105 and again at 125.
    std::string answer = Options_.NoiseBeforeAck + Options_.Ack;
    if (Options_.DoubleAck && Options_.SecondAckAfterMs == 0)
        answer += Options_.Ack;
    AckArrivesAtMs_ = atMs + Options_.AckDelayMs;
    Send(answer, AckArrivesAtMs_);
    if (Options_.DoubleAck && Options_.SecondAckAfterMs > 0)
        Send(Options_.Ack, AckArrivesAtMs_ + Options_.SecondAckAfterMs);
}
