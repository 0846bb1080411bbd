#include "port_engine.h"

#include <QIODevice>
#include <QMetaObject>

#include <algorithm>
#include <limits>
#include <utility>

TPortEngine::TPortEngine(TKindMaker makeKind, TNamePrompt prompt)
    : MakeKind_(std::move(makeKind)), Prompt_(std::move(prompt))
{
    SetCancelToken(std::make_shared<TCancelToken>());
}

TPortEngine::~TPortEngine()
{
    // No wake-up reaches a half-destroyed engine.
    CancelWaker_ = {};
    Close();
}

void TPortEngine::SetCancelToken(std::shared_ptr<TCancelToken> token)
{
    // Runs on the requesting thread; the wake-up itself runs on this one,
    // where a sleep found is the running wait's.
    TCancelToken::TAttachment waker = token->Attach([this] {
        QMetaObject::invokeMethod(&WakeContext_, [this] { Sleep_.Wake(); }, Qt::QueuedConnection);
    });
    // The old token lives until its waker is gone.
    CancelWaker_ = std::move(waker);
    Cancel_ = std::move(token);
}

void TPortEngine::SetOpen(bool open)
{
    if (open)
        Open();
    else
        Close();
}

bool TPortEngine::IsOpen() const
{
    return Open_ && Kind_ && !LostMessage_;
}

std::int64_t TPortEngine::ClockMs() const
{
    return SteadyClockMs();
}

void TPortEngine::Open()
{
    if (IsOpen())
        return;
    // A port lost earlier is opened anew from scratch.
    Close();

    if (PortName_.empty()) {
        std::optional<std::string> chosen;
        if (Prompt_)
            chosen = Prompt_();
        if (!chosen || chosen->empty())
            throw TLinkError(TLinkErrorKind::NoPortChosen, kNoPortChosen);
        // Kept for the rest of the run, whatever the open below gives.
        PortName_ = *chosen;
    }

    Kind_ = MakeKind_(PortName_);
    HeardTelnet_ = false;
    try {
        Kind_->Open(PortName_, *this);
    } catch (...) {
        Close();
        throw;
    }
    Open_ = true;
}

void TPortEngine::Close()
{
    if (Kind_) {
        HeardTelnet_ = HeardTelnet_ || Kind_->HeardTelnet();
        Kind_->Close();
        Kind_.reset();
    }
    Open_ = false;
    LostMessage_.reset();
    ClearStore();
}

void TPortEngine::ThrowIfUnusable(bool reading) const
{
    Cancel_->ThrowIfRequested();
    if (reading && Stored() > 0)
        return;
    if (LostMessage_)
        throw TPortLost(*LostMessage_);
    if (!IsOpen())
        throw TLinkError(TLinkErrorKind::NotOpen, kNotOpen);
}

void TPortEngine::PutString(std::string_view bytes)
{
    ThrowIfUnusable(false);
    if (bytes.empty())
        return;
    if (Kind_->Unsent() + bytes.size() > kOutSize)
        throw TLinkError(TLinkErrorKind::OutputFull, kOutputFull);
    // No flush here: a system call per byte would dominate a transfer. The
    // next wait hands the whole sector to the OS at once.
    Kind_->Write(bytes);
}

void TPortEngine::PutChar(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    PutString(std::string_view(&c, 1));
}

bool TPortEngine::WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    ThrowIfUnusable(true);
    // Hand what the puts have queued to the OS now, so a sector leaves at once
    // rather than whenever the event loop next gets to it.
    if (IsOpen() && Kind_->Unsent() > 0) {
        Kind_->Flush();
        ThrowIfUnusable(true);
    }
    return RunWaitForString(*this, pattern, timeoutTicks, responsive, ignoreCase);
}

void TPortEngine::DiscardInput()
{
    // What the device has delivered below the store goes too; a device found
    // gone meanwhile is reported by the next put or wait.
    if (IsOpen())
        Kind_->DropInput();
    ClearStore();
}

std::size_t TPortEngine::InBuffUsed() const
{
    return Open_ ? Stored() : 0;
}

std::size_t TPortEngine::OutBuffUsed() const
{
    return IsOpen() ? Kind_->Unsent() : 0;
}

void TPortEngine::Received()
{
    Pump();
    Sleep_.Wake();
}

void TPortEngine::Lost(const std::string& message)
{
    if (LostMessage_)
        return;
    // What the device said before it went still counts.
    Pump(true);
    LostMessage_ = message;
    Sleep_.Wake();
}

void TPortEngine::SleepUntil(std::int64_t deadlineMs)
{
    Cancel_->ThrowIfRequested();
    Sleep(std::chrono::milliseconds(deadlineMs - NowMs()), true);
    Cancel_->ThrowIfRequested();
}

void TPortEngine::Sleep(std::chrono::milliseconds remaining, bool responsive)
{
    if (remaining.count() <= 0 || Cancel_->Requested() || !Kind_)
        return;
    if (responsive && TEventLoopWait::HasEventLoop()) {
        Sleep_.Sleep(remaining, *Cancel_);
        return;
    }
    // Nothing wakes this one on a cancel: it blocks a tick at a time, so a
    // cancel ends it within that time.
    Kind_->BlockForInput(std::min<std::chrono::milliseconds>(remaining, kTickLength));
}

void TPortEngine::Pump(bool unbounded)
{
    if (!Kind_)
        return;
    // Keeps the store from growing at its front: taken bytes go once they
    // are the larger part.
    if (StoreHead_ > 0 && StoreHead_ >= Stored()) {
        Store_.erase(0, StoreHead_);
        StoreHead_ = 0;
    }
    const std::size_t room = unbounded ? std::numeric_limits<std::size_t>::max()
                                       : kInputStoreSize - std::min(Stored(), kInputStoreSize);
    if (room > 0)
        Kind_->Read(Store_, room);
}

void TPortEngine::ClearStore()
{
    Store_.clear();
    StoreHead_ = 0;
}

std::optional<std::uint8_t> TPortEngine::TakeByte()
{
    if (Stored() == 0 && IsOpen())
        Pump();
    if (Stored() == 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(Store_[StoreHead_++]);
}

void TPortEngine::WaitForInput(std::int64_t untilMs, bool responsive)
{
    // The events handled since the last look may have brought the device's
    // last words together with its hang-up: they are taken first.
    ThrowIfUnusable(true);
    if (Stored() > 0)
        return;
    Pump();
    if (Stored() > 0)
        return;
    Sleep(std::chrono::milliseconds(untilMs - NowMs()), responsive);
    // So may this very sleep.
    ThrowIfUnusable(true);
}

void TPortEngine::CollectArrived()
{
    if (!IsOpen())
        return;
    Kind_->BlockForInput(std::chrono::milliseconds(0));
    Pump();
}

std::size_t ReadAvailable(QIODevice& device, std::string& store, std::size_t max)
{
    const auto available = static_cast<std::size_t>(std::max<qint64>(device.bytesAvailable(), 0));
    const std::size_t want = std::min(available, max);
    if (want == 0)
        return 0;
    const std::size_t at = store.size();
    store.resize(at + want);
    const qint64 got = device.read(store.data() + at, static_cast<qint64>(want));
    store.resize(at + static_cast<std::size_t>(std::max<qint64>(got, 0)));
    return store.size() - at;
}
