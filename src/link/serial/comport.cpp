#include "comport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "link_core.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

namespace {

constexpr const char* kNoPortChosen = "The ComNumber property of the TApdComPort has not been set";
constexpr const char* kBadId = "ie_BadId - Specified comport doesn't exist";
constexpr const char* kAlreadyOpen = "ie_Open - device already open";
constexpr const char* kOutputFull = "Output buffer too small for block";
constexpr const char* kNotOpen = "Port not open";

// A wait without the front end's events cannot be woken by RequestCancel();
// it sleeps in slices of one tick so that a cancel ends it within that time.
constexpr std::chrono::milliseconds kPlainWaitSlice = kTickLength;

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string SystemLocationOf(const std::string& device)
{
#ifdef Q_OS_UNIX
    // Same rule as QSerialPort: a bare name ("ttyUSB0") lives in /dev.
    if (!device.empty() && device.front() != '/')
        return "/dev/" + device;
#endif
    return device;
}

#ifdef Q_OS_UNIX
// The group that may open the device, to tell the user what to ask for.
std::string OwningGroupOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "dialout";
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "dialout";
    return found->gr_name;
}

[[noreturn]] void ThrowOpenRefusal(int error, const std::string& path)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        throw TLinkError(kBadId);
    case EBUSY:  // another holder has set exclusive mode (TIOCEXCL)
        throw TLinkError(kAlreadyOpen);
    case EACCES:
        throw TLinkError(std::string(std::strerror(error)) + ": " + path + " (add your user to the group '" +
                         OwningGroupOf(path) + "' and log in again)");
    default:
        throw TLinkError(std::string(std::strerror(error)) + ": " + path);
    }
}

// The character device a descriptor stands for. A descriptor opened through
// /dev/tty shows /dev/tty's own number whatever terminal it reaches; for a
// terminal the kernel tells the real one (TIOCGDEV, in its 32-bit encoding:
// minor bits 0-7 and 20-31, major bits 8-19).
std::optional<dev_t> CharDeviceOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
#ifdef TIOCGDEV
    unsigned int encoded = 0;
    if (::isatty(fd) && ::ioctl(fd, TIOCGDEV, &encoded) == 0)
        return makedev((encoded >> 8) & 0xFFFu, (encoded & 0xFFu) | ((encoded >> 12) & 0xFFF00u));
#endif
    return st.st_rdev;
}

// Opening the terminal the user types in as a port would put it into raw
// mode: Ctrl-C stops working, and the handshake's "US" and the sectors would
// be written to the screen for as long as the attempts last. So the device
// behind `fd` is refused when it is the controlling terminal or what standard
// input, output or error is connected to; checked before anything is set.
void RefuseOwnTerminal(int fd, const std::string& path)
{
    const std::optional<dev_t> device = CharDeviceOf(fd);
    if (!device)
        return;
    const std::string ownTerminal = path + " is the terminal this program runs in, not a serial port";
    const TUniqueFd controlling(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (controlling && CharDeviceOf(controlling.Get()) == device)
        throw TLinkError(ownTerminal);
    constexpr const char* kStandardNames[] = {"standard input", "standard output", "standard error"};
    for (int standard = 0; standard <= 2; ++standard) {
        if (CharDeviceOf(standard) != device)
            continue;
        if (::isatty(standard))
            throw TLinkError(ownTerminal);
        throw TLinkError(path + " is this program's " + kStandardNames[standard] + ", not a serial port");
    }
}

// Claims the device for this port before QSerialPort touches it. QSerialPort's
// own guard is a lock file that it treats as stale after a while, and the
// exclusive mode it sets on the tty does not stop root (CI runs as root), so
// two ports on one device, in one process or two, would otherwise both open
// and reconfigure a line the other one is using. An flock on a descriptor of
// the device itself is released by the kernel however this process ends.
TUniqueFd ClaimDevice(const std::string& path)
{
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowOpenRefusal(errno, path);
    RefuseOwnTerminal(fd.Get(), path);
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw TLinkError(kAlreadyOpen);
        // A file system without flock support: the claim is only a courtesy.
    }
    return fd;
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
#endif  // Q_OS_UNIX

bool IsPseudoTerminal(const QSerialPortInfo& info)
{
    const QString name = info.portName();
    return name.startsWith(QLatin1String("pts")) || name.startsWith(QLatin1String("pty")) ||
           name.startsWith(QLatin1String("ptmx")) || name.startsWith(QLatin1String("ttyp"));
}

std::string ByIdLinkOf([[maybe_unused]] const std::string& device)
{
#ifdef Q_OS_UNIX
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::canonical(device, ec);
    if (ec)
        return {};
    std::vector<std::string> links;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
        std::error_code linkEc;
        if (fs::canonical(entry.path(), linkEc) == target && !linkEc)
            links.push_back(entry.path().string());
    }
    if (!links.empty())
        return *std::min_element(links.begin(), links.end());
#endif
    return {};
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

}  // namespace

class TComPort::TImpl final : public TWaitBackend {
public:
    explicit TImpl(TPortPrompt prompt) : Prompt_(std::move(prompt)) {}
    ~TImpl() override { Close(); }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void Open();
    void Close();
    bool IsOpen() const { return Port_ && Port_->isOpen() && !LostReason_; }
    bool HasLeftover() const { return Leftover_ < LeftoverBytes_.size(); }
    void Put(std::string_view bytes);
    bool Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase);
    void DiscardInput();
    void RequestCancel();
    void ClearCancel() { Cancelled_.store(false); }
    void SetBaud(int baud);
    std::size_t InBuffUsed() const
    {
        return (IsOpen() ? static_cast<std::size_t>(Port_->bytesAvailable()) : 0) +
               (LeftoverBytes_.size() - Leftover_);
    }
    std::size_t OutBuffUsed() const
    {
        return IsOpen() ? static_cast<std::size_t>(Port_->bytesToWrite()) : 0;
    }

    std::string PortName_;
    int Baud_ = kDefaultBaud;

    // TWaitBackend
    std::int64_t NowMs() override { return SteadyMs(); }
    std::optional<std::uint8_t> TakeByte() override;
    void ProcessPendingEvents() override;
    void WaitForInput(std::int64_t untilMs, bool responsive) override;

private:
    // `reading`: bytes received before the port was lost can still be taken.
    void ThrowIfUnusable(bool reading = false) const;
    void OnError(QSerialPort::SerialPortError error);
    void WakeWait() const
    {
        if (Loop_)
            Loop_->quit();
    }
    void ReleasePort();

    TPortPrompt Prompt_;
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
    // The event loop of the wait running now, woken by received bytes, a lost
    // port and a cancel. Only touched on the port's thread.
    QEventLoop* Loop_ = nullptr;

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
    TUniqueFd claim = ClaimDevice(location);
#endif

    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QString::fromStdString(PortName_));
    port->setBaudRate(Baud_);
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
            throw TLinkError(port->errorString().toStdString() + ": " + location);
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

    QObject::connect(port.get(), &QSerialPort::readyRead, port.get(), [this] { WakeWait(); });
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
    WakeWait();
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

void TComPort::TImpl::Close()
{
    ReleasePort();
}

void TComPort::TImpl::SetBaud(int baud)
{
    Baud_ = baud;
    if (IsOpen())
        Port_->setBaudRate(baud);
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

void TComPort::TImpl::ProcessPendingEvents()
{
    if (QAbstractEventDispatcher::instance(QThread::currentThread()))
        QCoreApplication::processEvents();
}

void TComPort::TImpl::WaitForInput(std::int64_t untilMs, bool responsive)
{
    ThrowIfUnusable();
    if (Port_->bytesAvailable() > 0)
        return;
    const std::int64_t remaining = untilMs - NowMs();
    if (remaining <= 0)
        return;

    if (responsive && QAbstractEventDispatcher::instance(QThread::currentThread())) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(static_cast<int>(std::min<std::int64_t>(remaining, 1 << 30)));

        // Waits nest when the front end's events start a command of their own;
        // the outer wait gets its loop back when the inner one ends.
        QEventLoop* const outer = std::exchange(Loop_, &loop);
        struct TRestore {
            QEventLoop*& Slot;
            QEventLoop* Value;
            ~TRestore() { Slot = Value; }
        } restore{Loop_, outer};
        // A cancel that came after the check above has posted its wake-up
        // already, and it is delivered inside this loop.
        if (!Cancelled_.load())
            loop.exec();
    } else {
        Port_->waitForReadyRead(
            static_cast<int>(std::min<std::int64_t>(remaining, kPlainWaitSlice.count())));
    }
    ThrowIfUnusable();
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
        // Runs on the port's thread; a loop found there is the running wait's.
        QMetaObject::invokeMethod(Port_.get(), [this] { WakeWait(); }, Qt::QueuedConnection);
    }
}

TComPort::TComPort(TPortPrompt prompt) : Impl_(std::make_unique<TImpl>(std::move(prompt))) {}

TComPort::~TComPort() = default;

void TComPort::SetPortName(const std::string& device)
{
    Impl_->PortName_ = device;
}

std::string TComPort::PortName() const
{
    return Impl_->PortName_;
}

void TComPort::SetBaud(int baud)
{
    Impl_->SetBaud(baud);
}

int TComPort::Baud() const
{
    return Impl_->Baud_;
}

void TComPort::SetOpen(bool open)
{
    if (open)
        Impl_->Open();
    else
        Impl_->Close();
}

bool TComPort::IsOpen() const
{
    return Impl_->IsOpen();
}

std::int64_t TComPort::ClockMs() const
{
    return SteadyMs();
}

void TComPort::PutString(std::string_view bytes)
{
    Impl_->Put(bytes);
}

void TComPort::PutChar(std::uint8_t byte)
{
    const char c = static_cast<char>(byte);
    Impl_->Put(std::string_view(&c, 1));
}

bool TComPort::WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    return Impl_->Wait(pattern, timeoutTicks, responsive, ignoreCase);
}

void TComPort::DiscardInput()
{
    Impl_->DiscardInput();
}

void TComPort::RequestCancel()
{
    Impl_->RequestCancel();
}

void TComPort::ClearCancel()
{
    Impl_->ClearCancel();
}

std::size_t TComPort::InBuffUsed() const
{
    return Impl_->InBuffUsed();
}

std::size_t TComPort::OutBuffUsed() const
{
    return Impl_->OutBuffUsed();
}

std::vector<TPortInfo> TComPort::AvailablePorts()
{
    std::vector<TPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (IsPseudoTerminal(info))
            continue;
        TPortInfo port;
#ifdef Q_OS_WIN
        port.Device = info.portName().toStdString();
#else
        port.Device = info.systemLocation().toStdString();
#endif
        QString description = info.description();
        QStringList extra;
        if (!info.manufacturer().isEmpty() && !description.contains(info.manufacturer()))
            extra << info.manufacturer();
        if (!info.serialNumber().isEmpty())
            extra << QStringLiteral("serial ") + info.serialNumber();
        if (!extra.isEmpty())
            description += (description.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('(') +
                           extra.join(QStringLiteral(", ")) + QLatin1Char(')');
        port.Description = description.toStdString();
        port.ById = ByIdLinkOf(port.Device);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const TPortInfo& a, const TPortInfo& b) { return a.Device < b.Device; });
    return ports;
}
