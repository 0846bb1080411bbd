#include "sim_link.h"

#include <algorithm>
#include <optional>
#include <span>

#include "link_core.h"

namespace {

using TTime = TSimClock::TTime;

TTime FromMs(std::int64_t ms)
{
    return TTime(std::chrono::milliseconds(ms));
}

} // namespace

void TRealSimClock::SleepUntil(TTime until)
{
    std::unique_lock lock(Mutex_);
    Woken_.wait_until(lock, until, [this] { return Interrupted_; });
}

void TRealSimClock::Interrupt()
{
    {
        const std::lock_guard lock(Mutex_);
        Interrupted_ = true;
    }
    Woken_.notify_all();
}

void TVirtualSimClock::SleepUntil(TTime until)
{
    if (!Interrupted_)
        Now_ = std::max(Now_, until);
}

// The device's answers go into the input store as they are due, as far as
// it has room; the rest waits in the device.
class TSimulatedLink::TStoreLine final : public TDeviceLine {
public:
    explicit TStoreLine(std::deque<std::uint8_t>& store) : Store_(store) {}
    std::size_t Send(std::span<const std::uint8_t> bytes, TTime) override
    {
        const std::size_t room = kInputStore - std::min(Store_.size(), kInputStore);
        const std::size_t taken = std::min(room, bytes.size());
        Store_.insert(Store_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        return taken;
    }

private:
    std::deque<std::uint8_t>& Store_;
};

// The wait's rules are the ports' own (RunWaitForString); only the sleep is
// the link's: until the device's next answer is due, or the wait's end.
class TSimulatedLink::TBackend final : public TWaitBackend {
public:
    explicit TBackend(TSimulatedLink& link) : Link_(link) {}

    std::int64_t NowMs() override { return Link_.ClockMs(); }

    std::optional<std::uint8_t> TakeByte() override
    {
        if (Link_.Store_.empty())
            Link_.Step();
        if (Link_.Store_.empty())
            return std::nullopt;
        const std::uint8_t byte = Link_.Store_.front();
        Link_.Store_.pop_front();
        return byte;
    }

    void ProcessPendingEvents() override {}

    void WaitForInput(std::int64_t untilMs, bool /*responsive*/) override
    {
        Link_.ThrowIfCancelled();
        Link_.Step();
        if (!Link_.Store_.empty())
            return;
        // The device's last bytes are taken before its loss is reported.
        if (Link_.Model_.LineClosed())
            throw TPortLost(kLost);
        // Nothing reaches the device while its only tool waits here: it runs
        // ahead through what it merely takes in (the rest of a sector on a
        // paced line) up to its next answer, so that one sleep a sector ends
        // at the moment the answer is due.
        const TTime until = FromMs(untilMs);
        for (;;) {
            const TTime next = Link_.Model_.NextEvent();
            if (next >= until || next >= Link_.Model_.NextAnswer())
                break;
            TStoreLine line(Link_.Store_);
            Link_.Model_.Advance(next, line);
            Link_.Flush();
        }
        if (!Link_.Store_.empty())
            return;
        const TTime wake = std::min(until, Link_.Model_.NextEvent());
        if (wake > Link_.Clock_->Now())
            Link_.Clock_->SleepUntil(wake);
        Link_.ThrowIfCancelled();
    }

private:
    TSimulatedLink& Link_;
};

TSimulatedLink::TSimulatedLink(TDevSimOptions options, std::unique_ptr<TSimClock> clock, TDevSimEventSink onEvent)
    : Clock_(clock ? std::move(clock) : std::make_unique<TRealSimClock>()), OnEvent_(std::move(onEvent)),
      Model_(std::move(options), static_cast<bool>(OnEvent_))
{
    SetCancelToken(std::make_shared<TCancelToken>());
}

TSimulatedLink::~TSimulatedLink()
{
    // No wake-up reaches a half-destroyed link.
    CancelWaker_ = {};
}

void TSimulatedLink::SetCancelToken(std::shared_ptr<TCancelToken> token)
{
    // Called on the requesting thread, after the flag is set: passing the put
    // lock means no put that saw the flag clear is still handing bytes over.
    TCancelToken::TAttachment waker = token->Attach([this] {
        { const std::lock_guard lock(PutMutex_); }
        Clock_->Interrupt();
    });
    CancelWaker_ = std::move(waker);
    Cancel_ = std::move(token);
}

void TSimulatedLink::SetOpen(bool open)
{
    if (open == Open_)
        return;
    if (open && Model_.LineClosed())
        throw TLinkError(kLost);
    Open_ = open;
    // Closed, the port drops what it held either way.
    Store_.clear();
    ToDevice_.clear();
}

std::int64_t TSimulatedLink::ClockMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock_->Now().time_since_epoch()).count();
}

void TSimulatedLink::ThrowIfCancelled() const
{
    Cancel_->ThrowIfRequested();
}

void TSimulatedLink::CheckPut() const
{
    ThrowIfCancelled();
    if (!Open_)
        throw TLinkError(kNotOpen);
    if (Model_.LineClosed())
        throw TPortLost(kLost);
}

void TSimulatedLink::PutString(std::string_view bytes)
{
    const std::lock_guard lock(PutMutex_);
    CheckPut();
    // What was due before this moment happens first (a time-out that fired
    // while the tool was away, above all): the link knows when its bytes go.
    Step();
    // The output queue holds what the device has not taken yet: bytes still
    // on their way on a paced line, and bytes it had no room for.
    const std::size_t queued = ToDevice_.size() + Model_.InFlight(Clock_->Now());
    if (queued + bytes.size() > kOutputQueue)
        throw TLinkError(kOutputFull);
    ToDevice_.append(bytes);
    const std::size_t taken = std::min(ToDevice_.size(), Model_.InputRoom());
    Model_.Receive(std::string_view(ToDevice_).substr(0, taken), Clock_->Now());
    ToDevice_.erase(0, taken);
}

void TSimulatedLink::PutChar(std::uint8_t byte)
{
    PutString(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

bool TSimulatedLink::WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    ThrowIfCancelled();
    if (!Open_)
        throw TLinkError(kNotOpen);
    TBackend backend(*this);
    return RunWaitForString(backend, pattern, timeoutTicks, responsive, ignoreCase);
}

void TSimulatedLink::DiscardInput()
{
    // Whatever the device has put on the line by now is received, and dropped.
    do {
        Store_.clear();
        Step();
    } while (!Store_.empty());
}

void TSimulatedLink::Step()
{
    const TTime now = Clock_->Now();
    if (!ToDevice_.empty() && Model_.InputRoom() > 0) {
        const std::size_t taken = std::min(ToDevice_.size(), Model_.InputRoom());
        Model_.Receive(std::string_view(ToDevice_).substr(0, taken), now);
        ToDevice_.erase(0, taken);
    }
    if (Store_.size() < kInputStore)
        Model_.ResumeOutput();
    TStoreLine line(Store_);
    Model_.Advance(now, line);
    Flush();
}

void TSimulatedLink::Flush()
{
    if (OnEvent_)
        for (const std::string& event : Model_.TakeEvents())
            OnEvent_(event);
}
