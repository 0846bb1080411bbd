// The serial line's kind on POSIX: QSerialPort's set-up at each open, its
// writes and reads, and the loss of the device; around it what POSIX needs
// and offers: the claim of the device before QSerialPort touches it, the
// low-latency request to USB adapters, and the hang-up check that tells a
// full driver queue from a device that has gone.
#include "serial_kind.h"

#include <QFile>
#include <QSerialPort>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "device_claim.h"
#include "link_messages.h"
#include "unique_fd.h"

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#endif

namespace {

// The line: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
constexpr qint32 kBaud = 9600;

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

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

// The name QSerialPort opens for `location`. Qt holds file names as text in
// the system's encoding; a path whose bytes are not text there cannot pass
// through it unchanged, so the device already claimed is reached through
// the claim's own descriptor instead (Linux), or refused for that reason.
QString QtNameOf(const std::string& location, [[maybe_unused]] int claimFd)
{
    const QByteArray bytes = QByteArray::fromStdString(location);
    const QString name = QFile::decodeName(bytes);
    if (QFile::encodeName(name) == bytes)
        return name;
#ifdef Q_OS_LINUX
    return QStringLiteral("/proc/self/fd/%1").arg(claimFd);
#else
    throw TLinkError(TLinkErrorKind::NoSuchPort,
                     "the port's path is not valid in this system's file name encoding");
#endif
}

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

class TSerialKind final : public TPortKind {
public:
    TSerialKind() = default;
    ~TSerialKind() override { Close(); }
    TSerialKind(const TSerialKind&) = delete;
    TSerialKind& operator=(const TSerialKind&) = delete;

    void Open(const std::string& name, TPortEvents& events) override;
    void Close() override;
    void Write(std::string_view data) override
    {
        if (IsOpen())
            Port_->write(data.data(), static_cast<qint64>(data.size()));
    }
    std::size_t Unsent() const override { return IsOpen() ? static_cast<std::size_t>(Port_->bytesToWrite()) : 0; }
    void Flush() override
    {
        if (IsOpen())
            Port_->flush();
    }
    std::size_t Read(std::string& store, std::size_t max) override;
    void BlockForInput(std::chrono::milliseconds timeout) override
    {
        if (IsOpen())
            Port_->waitForReadyRead(static_cast<int>(timeout.count()));
    }
    void DropInput() override
    {
        // Qt's read buffer, and through tcflush() the driver's receive queue
        // with whatever the device has written that nobody has read yet. On a
        // device that has just gone the flush fails, and OnError reports it.
        if (IsOpen())
            Port_->clear(QSerialPort::Input);
    }

private:
    bool IsOpen() const { return Port_ && Port_->isOpen(); }
    void OnError(QSerialPort::SerialPortError error);

    TPortEvents* Events_ = nullptr;
    std::unique_ptr<QSerialPort> Port_;
    TUniqueFd Claim_;
};

void TSerialKind::Open(const std::string& name, TPortEvents& events)
{
    Events_ = &events;
    const std::string location = SerialLocationOf(name);
    // What the path is gets checked before anything opens it.
    TUniqueFd claim = ClaimDevice(location);

    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QtNameOf(location, claim.Get()));
    port->setBaudRate(kBaud);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    // Beyond this QSerialPort stops reading and further bytes wait in the
    // driver's queue, so nothing is lost.
    port->setReadBufferSize(static_cast<qint64>(TPortEngine::kInputStoreSize));

    if (!port->open(QIODevice::ReadWrite)) {
        switch (port->error()) {
        case QSerialPort::DeviceNotFoundError:
            throw TLinkError(TLinkErrorKind::NoSuchPort, kBadId);
        case QSerialPort::PermissionError:
            // Our own claim above succeeded, so this is another program's lock
            // file or exclusive mode: the port is held elsewhere.
            throw TLinkError(TLinkErrorKind::InUse, kAlreadyOpen);
        default:
            throw TLinkError(TLinkErrorKind::Other, port->errorString().toStdString());
        }
    }

    // Ports without modem-control lines (a pty) refuse DTR and RTS; that is no
    // reason to refuse the port.
    port->setDataTerminalReady(true);
    port->setRequestToSend(true);
    RequestLowLatency(static_cast<int>(port->handle()));
    port->clearError();

    QObject::connect(port.get(), &QSerialPort::readyRead, port.get(), [this] { Events_->Received(); });
    QObject::connect(port.get(), &QSerialPort::errorOccurred, port.get(),
                     [this](QSerialPort::SerialPortError error) { OnError(error); });
    Port_ = std::move(port);
    Claim_ = std::move(claim);
}

void TSerialKind::OnError(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::TimeoutError:  // waitForReadyRead() ran out; not a fault
    case QSerialPort::UnsupportedOperationError:
        return;
    default:
        break;
    }
    if (!IsOpen())
        return;
    if (!DeviceHasGone(static_cast<int>(Port_->handle()))) {
        Port_->clearError();
        return;
    }
    // A vanished device (USB adapter unplugged, far end of a pty closed) keeps
    // reporting errors many thousand times a second while the port stays
    // open: the engine takes its last words, then the port is closed here.
    Events_->Lost("Serial port lost: " + LossReasonOf(error));
    Port_->close();
    Claim_.Reset();
}

std::size_t TSerialKind::Read(std::string& store, std::size_t max)
{
    if (!Port_)
        return 0;
    return ReadAvailable(*Port_, store, max);
}

void TSerialKind::Close()
{
    if (IsOpen()) {
        // Queued output is not sent and unread input is dropped, in our
        // buffers and the driver's alike.
        Port_->clear(QSerialPort::AllDirections);
        Port_->close();
    }
    Port_.reset();
    Claim_.Reset();
}

}  // namespace

std::unique_ptr<TPortKind> MakeSerialKind()
{
    return std::make_unique<TSerialKind>();
}

// QSerialPort's rule: a path starts with "/", "./" or "../"; any other name
// ("ttyUSB0") lives in /dev. A name that is nothing in /dev but a file here
// (the HEX file given as the port by mistake) is that file, so that it is
// refused for what it is rather than as a device that does not exist.
std::string SerialLocationOf(const std::string& device)
{
    if (device.empty() || device.starts_with('/') || device.starts_with("./") || device.starts_with("../"))
        return device;
    const std::string inDev = "/dev/" + device;
    if (!Exists(inDev) && Exists(device))
        return "./" + device;
    return inDev;
}
