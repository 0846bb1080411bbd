// TComPort on Windows: the port on TWinSerialDevice (win_serial_win.h), with
// the same contract as on Linux (comport.cpp): the 4096-byte output queue,
// the input store, the wait in ticks, cancel, the lost port and the device's
// last words before it. No device claim: Windows opens a COM port for one
// program at a time, so a port another program holds fails to open
// ("ie_Open - device already open").
#include "comport.h"

#include <QMetaObject>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "event_loop_wait.h"
#include "link_core.h"
#include "link_messages.h"
#include "win_serial_win.h"
#include "windows_api_win.h"

class TComPort::TImpl final : public TQtPort::TEngine, private TWaitBackend {
public:
    explicit TImpl(TPortPrompt prompt) : Prompt_(std::move(prompt)) {}
    ~TImpl() override { ReleasePort(); }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void SetPortName(const std::string& device) override { PortName_ = device; }
    std::string PortName() const override { return PortName_; }

    void Open() override;
    void Close() override { ReleasePort(); }
    bool IsOpen() const override { return Port_ && Port_->isOpen() && !LostReason_; }
    void Put(std::string_view bytes) override;
    bool Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) override;
    void DiscardInput() override;
    void RequestCancel() override;
    void ClearCancel() override { Cancelled_.store(false); }
    std::size_t InBuffUsed() const override
    {
        return (IsOpen() ? static_cast<std::size_t>(Port_->bytesAvailable()) : 0) +
               (LeftoverBytes_.size() - Leftover_);
    }
    std::size_t OutBuffUsed() const override
    {
        return IsOpen() ? static_cast<std::size_t>(Port_->bytesToWrite()) : 0;
    }

private:
    // TWaitBackend, for the link core's wait
    std::int64_t NowMs() override { return SteadyClockMs(); }
    std::optional<std::uint8_t> TakeByte() override;
    void ProcessPendingEvents() override { TEventLoopWait::ProcessPendingEvents(); }
    void WaitForInput(std::int64_t untilMs, bool responsive) override;

    bool HasLeftover() const { return Leftover_ < LeftoverBytes_.size(); }
    void ThrowIfUnusable(bool reading = false) const;
    void OnLost(const std::string& reason);
    void ReleasePort();

    TPortPrompt Prompt_;
    std::string PortName_;
    std::unique_ptr<TWinSerialDevice> Port_;
    std::optional<std::string> LostReason_;
    std::string LeftoverBytes_;
    std::size_t Leftover_ = 0;
    TEventLoopWait Sleep_;
    std::atomic<bool> Cancelled_{false};
    mutable std::mutex PortGuard_;
};

void TComPort::TImpl::Open()
{
    if (IsOpen())
        return;
    ReleasePort();

    if (PortName_.empty()) {
        std::optional<std::string> chosen;
        if (Prompt_)
            chosen = Prompt_(AvailablePorts());
        if (!chosen || chosen->empty())
            throw TLinkError(kNoPortChosen);
        PortName_ = *chosen;
    }

    auto port = std::make_unique<TWinSerialDevice>(kInputStoreSize);
    const TWinSerialDevice::TOpenResult result = port->OpenPort(PortName_);
    switch (result.Error) {
    case ERROR_SUCCESS:
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        throw TLinkError(kBadId);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        throw TLinkError(kAlreadyOpen);
    default:
        throw TLinkError("Cannot " + result.Step + " the serial port: " + WindowsErrorText(result.Error));
    }
    port->SetOnLost([this](const std::string& reason) { OnLost(reason); });
    QObject::connect(port.get(), &QIODevice::readyRead, port.get(), [this] { Sleep_.Wake(); });

    const std::lock_guard lock(PortGuard_);
    Port_ = std::move(port);
}

void TComPort::TImpl::OnLost(const std::string& reason)
{
    if (!Port_ || LostReason_)
        return;
    // The device's last words, received before the failure, still count.
    LostReason_ = "the device has gone away (" + reason + ")";
    LeftoverBytes_ = Port_->readAll().toStdString();
    Leftover_ = 0;
    Sleep_.Wake();
}

void TComPort::TImpl::ReleasePort()
{
    std::unique_ptr<TWinSerialDevice> old;
    {
        const std::lock_guard lock(PortGuard_);
        old = std::move(Port_);
    }
    if (old)
        old->close();   // queued output is not sent, unread input dropped
    old.reset();
    LostReason_.reset();
    LeftoverBytes_.clear();
    Leftover_ = 0;
}

void TComPort::TImpl::ThrowIfUnusable(bool reading) const
{
    if (Cancelled_.load())
        throw TCommandCancelled();
    if (reading && HasLeftover())
        return;
    if (LostReason_)
        throw TPortLost("Serial port lost: " + *LostReason_);
    if (!Port_ || !Port_->isOpen())
        throw TLinkError(kNotOpen);
}

void TComPort::TImpl::Put(std::string_view bytes)
{
    ThrowIfUnusable();
    if (bytes.empty())
        return;
    const auto queued = static_cast<std::size_t>(Port_->bytesToWrite());
    if (queued + bytes.size() > kOutSize)
        throw TLinkError(kOutputFull);
    Port_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::optional<std::uint8_t> TComPort::TImpl::TakeByte()
{
    if (HasLeftover())
        return static_cast<std::uint8_t>(LeftoverBytes_[Leftover_++]);
    if (!Port_ || !Port_->isOpen() || LostReason_)
        return std::nullopt;
    char c = 0;
    if (!Port_->getChar(&c))
        return std::nullopt;
    return static_cast<std::uint8_t>(c);
}

void TComPort::TImpl::WaitForInput(std::int64_t untilMs, bool responsive)
{
    ThrowIfUnusable(true);
    if (HasLeftover() || Port_->bytesAvailable() > 0)
        return;
    const std::int64_t remaining = untilMs - NowMs();
    if (remaining <= 0)
        return;
    Sleep_.Sleep(*Port_, std::chrono::milliseconds(remaining), responsive, Cancelled_);
    ThrowIfUnusable(true);
}

bool TComPort::TImpl::Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    ThrowIfUnusable(true);
    // What the puts queued goes to the driver now, so a sector leaves at once.
    if (IsOpen())
        Port_->StartWriting();
    ThrowIfUnusable(true);
    return RunWaitForString(*this, pattern, timeoutTicks, responsive, ignoreCase);
}

void TComPort::TImpl::DiscardInput()
{
    if (IsOpen())
        Port_->ClearInput();
    LeftoverBytes_.clear();
    Leftover_ = 0;
}

void TComPort::TImpl::RequestCancel()
{
    Cancelled_.store(true);
    const std::lock_guard lock(PortGuard_);
    if (Port_)
        QMetaObject::invokeMethod(Port_.get(), [this] { Sleep_.Wake(); }, Qt::QueuedConnection);
}

TComPort::TComPort(TPortPrompt prompt) : TQtPort(std::make_unique<TImpl>(std::move(prompt))) {}

std::string TComPort::LocationOf(const std::string& name)
{
    return name;
}
