// TComPort: QSerialPort's set-up at each open, the puts, the input store and
// the loss of a port. The claim of the device (device_claim.cpp), the port
// list (port_list.cpp) and the wait's sleep (event_loop_wait.cpp) live
// beside it.
#include "comport.h"

#include <QMetaObject>
#include <QSerialPort>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "event_loop_wait.h"
#include "link_core.h"
#include "link_messages.h"

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "device_claim.h"
#include "unique_fd.h"
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif

namespace {

// The line: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
constexpr qint32 kBaud = 9600;

#ifdef Q_OS_UNIX
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
#endif

// The path the port opens. QSerialPort's rule: a path starts with "/",
// "./" or "../"; any other name ("ttyUSB0") lives in /dev. A name that is
// nothing in /dev but a file here (the HEX file given as the port by
// mistake) is that file, so that it is refused for what it is rather than
// as a device that does not exist.
std::string SystemLocationOf(const std::string& device)
{
#ifdef Q_OS_UNIX
    if (device.empty() || device.starts_with('/') || device.starts_with("./") || device.starts_with("../"))
        return device;
    const std::string inDev = "/dev/" + device;
    if (!Exists(inDev) && Exists(device))
        return "./" + device;
    return inDev;
#else
    return device;
#endif
}

#ifdef Q_OS_UNIX
// Qt reports a write that would block (the device reads slower than we
// send, and the OS's queue is full) like a failed write. Only a descriptor
// that shows a hang-up or an error belongs to a device that has gone away.
bool DeviceHasGone(int fd)
{
    pollfd entry{fd, 0, 0};
    if (::poll(&entry, 1, 0) < 0)
        return true;
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// USB serial adapters (FTDI and others) hold received bytes for up to 16 ms
// unless asked not to; that would add to every acknowledgement's round trip.
// Ports that do not know the request (a pty) simply stay as they are.
void RequestLowLatency([[maybe_unused]] int fd)
{
#ifdef Q_OS_LINUX
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
}
#endif  // Q_OS_UNIX

// QSerialPort's own text for these is built from errno, which a read that
// just returned end-of-file (hang-up) has not set: it would show whatever an
// earlier call left there. So the reason is ours.
std::string LossReasonOf(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::ReadError:
        return "the device has gone away (read failed)";
    case QSerialPort::WriteError:
        return "the device has gone away (write failed)";
    case QSerialPort::ResourceError:
        return "the device has gone away";
    default:
        return "unexpected error " + std::to_string(static_cast<int>(error));
    }
}

}  // namespace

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
    // `reading`: bytes received before the port was lost can still be taken.
    void ThrowIfUnusable(bool reading = false) const;
    void OnError(QSerialPort::SerialPortError error);
    void ReleasePort();

    TPortPrompt Prompt_;
    std::string PortName_;
    std::unique_ptr<QSerialPort> Port_;
#ifdef Q_OS_UNIX
    TUniqueFd Claim_;
#endif
    // Set when the port went away under us; every later use reports it until
    // the port is opened anew or closed.
    std::optional<std::string> LostReason_;
    // What had been received but not yet taken when the port was lost: the
    // device's last words (often the checksum echo) still count.
    std::string LeftoverBytes_;
    std::size_t Leftover_ = 0;
    // The running wait's sleep, woken by received bytes, a lost port and a
    // cancel. Only touched on the port's thread.
    TEventLoopWait Sleep_;

    std::atomic<bool> Cancelled_{false};
    // Guards Port_ against being replaced while another thread posts a wake-up to it.
    mutable std::mutex PortGuard_;
};

void TComPort::TImpl::Open()
{
    if (IsOpen())
        return;
    // A port lost earlier is opened anew from scratch.
    ReleasePort();

    if (PortName_.empty()) {
        std::optional<std::string> chosen;
        if (Prompt_)
            chosen = Prompt_(AvailablePorts());
        if (!chosen || chosen->empty())
            throw TLinkError(kNoPortChosen);
        // Kept for the rest of the run, whatever the open below gives.
        PortName_ = *chosen;
    }

    const std::string location = SystemLocationOf(PortName_);
#ifdef Q_OS_UNIX
    // What the path is gets checked before anything opens it; a port that is
    // no path (a network port) would be opened by a link of its own.
    TUniqueFd claim = ClaimDevice(location);
#endif

    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QString::fromStdString(location));
    port->setBaudRate(kBaud);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    // The input store: beyond 8192 unread bytes QSerialPort stops reading and
    // further bytes wait in the driver's queue, so nothing is lost.
    port->setReadBufferSize(static_cast<qint64>(kInputStoreSize));

    if (!port->open(QIODevice::ReadWrite)) {
        switch (port->error()) {
        case QSerialPort::DeviceNotFoundError:
            throw TLinkError(kBadId);
        case QSerialPort::PermissionError:
            // Our own claim above succeeded, so this is another program's lock
            // file or exclusive mode: the port is held elsewhere.
            throw TLinkError(kAlreadyOpen);
        default:
            throw TLinkError(port->errorString().toStdString());
        }
    }

    // Ports without modem-control lines (a pty) refuse DTR and RTS; that is no
    // reason to refuse the port.
    port->setDataTerminalReady(true);
    port->setRequestToSend(true);
#ifdef Q_OS_UNIX
    RequestLowLatency(static_cast<int>(port->handle()));
#endif
    port->clearError();

    QObject::connect(port.get(), &QSerialPort::readyRead, port.get(), [this] { Sleep_.Wake(); });
    QObject::connect(port.get(), &QSerialPort::errorOccurred, port.get(),
                     [this](QSerialPort::SerialPortError error) { OnError(error); });

    const std::lock_guard lock(PortGuard_);
    Port_ = std::move(port);
#ifdef Q_OS_UNIX
    Claim_ = std::move(claim);
#endif
}

void TComPort::TImpl::OnError(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:  // waitForReadyRead() ran out; not a fault
    case QSerialPort::UnsupportedOperationError:
        return;
    default:
        break;
    }
    if (!Port_ || !Port_->isOpen() || LostReason_)
        return;
#ifdef Q_OS_UNIX
    if (!DeviceHasGone(static_cast<int>(Port_->handle()))) {
        Port_->clearError();
        return;
    }
#endif
    // A vanished device (USB adapter unplugged, far end of a pty closed) keeps
    // reporting errors many thousand times a second while the port stays
    // open: close it here and let the running or next operation report it.
    LostReason_ = LossReasonOf(error);
    LeftoverBytes_ = Port_->readAll().toStdString();
    Leftover_ = 0;
    Port_->close();
#ifdef Q_OS_UNIX
    Claim_.Reset();
#endif
    Sleep_.Wake();
}

void TComPort::TImpl::ReleasePort()
{
    std::unique_ptr<QSerialPort> old;
    {
        const std::lock_guard lock(PortGuard_);
        old = std::move(Port_);
    }
    if (old && old->isOpen()) {
        // Queued output is not sent and unread input is dropped, in our
        // buffers and the driver's alike.
        old->clear(QSerialPort::AllDirections);
        old->close();
    }
    old.reset();
#ifdef Q_OS_UNIX
    Claim_.Reset();
#endif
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
    // Bytes count against the queue until the OS has taken them, which is
    // exactly what QSerialPort's write buffer holds.
    const auto queued = static_cast<std::size_t>(Port_->bytesToWrite());
    if (queued + bytes.size() > kOutSize)
        throw TLinkError(kOutputFull);
    // No flush here: a write system call per byte would dominate a transfer.
    // The next wait hands the whole sector to the OS at once.
    Port_->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::optional<std::uint8_t> TComPort::TImpl::TakeByte()
{
    if (HasLeftover())
        return static_cast<std::uint8_t>(LeftoverBytes_[Leftover_++]);
    if (!Port_ || !Port_->isOpen())
        return std::nullopt;
    char c = 0;
    if (!Port_->getChar(&c))
        return std::nullopt;
    return static_cast<std::uint8_t>(c);
}

void TComPort::TImpl::WaitForInput(std::int64_t untilMs, bool responsive)
{
    // The events handled since the last look may have brought the device's
    // last words together with its hang-up: they are taken first.
    ThrowIfUnusable(true);
    if (HasLeftover() || Port_->bytesAvailable() > 0)
        return;
    const std::int64_t remaining = untilMs - NowMs();
    if (remaining <= 0)
        return;
    Sleep_.Sleep(*Port_, std::chrono::milliseconds(remaining), responsive, Cancelled_);
    // So may this very sleep.
    ThrowIfUnusable(true);
}

bool TComPort::TImpl::Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    ThrowIfUnusable(true);
    // Hand what the puts have queued to the OS now, so a sector leaves at once
    // rather than whenever the event loop next gets to it.
    if (IsOpen() && Port_->bytesToWrite() > 0) {
        Port_->flush();
        ThrowIfUnusable(true);
    }
    return RunWaitForString(*this, pattern, timeoutTicks, responsive, ignoreCase);
}

void TComPort::TImpl::DiscardInput()
{
    if (IsOpen()) {
        // Qt's read buffer, and through tcflush() the driver's receive queue
        // with whatever the device has written that nobody has read yet. On a
        // device that has just gone the flush fails, and OnError closes the
        // port; the next put or wait reports it.
        Port_->clear(QSerialPort::Input);
    }
    LeftoverBytes_.clear();
    Leftover_ = 0;
}

void TComPort::TImpl::RequestCancel()
{
    Cancelled_.store(true);
    const std::lock_guard lock(PortGuard_);
    if (Port_) {
        // Runs on the port's thread; a sleep found there is the running wait's.
        QMetaObject::invokeMethod(Port_.get(), [this] { Sleep_.Wake(); }, Qt::QueuedConnection);
    }
}

TComPort::TComPort(TPortPrompt prompt) : TQtPort(std::make_unique<TImpl>(std::move(prompt))) {}

std::string TComPort::LocationOf(const std::string& name)
{
    return SystemLocationOf(name);
}
