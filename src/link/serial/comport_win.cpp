// The serial line's kind on Windows: a COM port on TWinSerialDevice
// (win_serial_win.h: overlapped I/O with event handles, brought into Qt's
// event loop by QWinEventNotifier). No device claim: Windows opens a COM port
// for one program at a time, so a port another program holds fails to open
// ("ie_Open - device already open").
#include "serial_kind.h"

#include <algorithm>

#include "link_messages.h"
#include "win_serial_win.h"
#include "windows_api_win.h"

namespace {

class TSerialKind final : public TPortKind {
public:
    TSerialKind() = default;
    ~TSerialKind() override { Close(); }
    TSerialKind(const TSerialKind&) = delete;
    TSerialKind& operator=(const TSerialKind&) = delete;

    void Open(const std::string& name, TPortEvents& events) override;
    void Close() override
    {
        if (Port_)
            Port_->close();   // queued output is not sent, unread input dropped
        Port_.reset();
    }
    void Write(std::string_view data) override
    {
        if (Port_ && Port_->isOpen())
            Port_->write(data.data(), static_cast<qint64>(data.size()));
    }
    std::size_t Unsent() const override
    {
        return Port_ && Port_->isOpen() ? static_cast<std::size_t>(Port_->bytesToWrite()) : 0;
    }
    void Flush() override
    {
        if (Port_ && Port_->isOpen())
            Port_->StartWriting();
    }
    std::size_t Read(std::string& store, std::size_t max) override;
    void BlockForInput(std::chrono::milliseconds timeout) override
    {
        if (Port_ && Port_->isOpen())
            Port_->waitForReadyRead(static_cast<int>(timeout.count()));
    }
    void DropInput() override
    {
        if (Port_ && Port_->isOpen())
            Port_->ClearInput();
    }

private:
    std::unique_ptr<TWinSerialDevice> Port_;
};

void TSerialKind::Open(const std::string& name, TPortEvents& events)
{
    auto port = std::make_unique<TWinSerialDevice>(TPortEngine::kInputStoreSize);
    const TWinSerialDevice::TOpenResult result = port->OpenPort(name);
    switch (result.Error) {
    case ERROR_SUCCESS:
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        throw TLinkError(TLinkErrorKind::NoSuchPort, kBadId);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        throw TLinkError(TLinkErrorKind::InUse, kAlreadyOpen);
    default:
        throw TLinkError(TLinkErrorKind::Other,
                         "Cannot " + result.Step + " the serial port: " + WindowsErrorText(result.Error));
    }
    // The engine takes what was received before the failure (the device's
    // last words) when it is told; the device stays readable until closed.
    port->SetOnLost([&events](const std::string& reason) {
        events.Lost("Serial port lost: the device has gone away (" + reason + ")");
    });
    QObject::connect(port.get(), &QIODevice::readyRead, port.get(), [&events] { events.Received(); });
    Port_ = std::move(port);
}

std::size_t TSerialKind::Read(std::string& store, std::size_t max)
{
    if (!Port_ || !Port_->isOpen())
        return 0;
    return ReadAvailable(*Port_, store, max);
}

} // namespace

std::unique_ptr<TPortKind> MakeSerialKind()
{
    return std::make_unique<TSerialKind>();
}

// A port is named as Windows names it: "COM3", "\\.\COM12".
std::string SerialLocationOf(const std::string& name)
{
    return name;
}
