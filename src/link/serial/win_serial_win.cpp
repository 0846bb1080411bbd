#include "win_serial_win.h"

#include <QMetaObject>
#include <QTimer>
#include <QWinEventNotifier>

#include <algorithm>
#include <array>
#include <chrono>

#include "windows_api_win.h"

namespace {

constexpr DWORD kBaud = 9600;
constexpr DWORD kDriverOutQueue = 4096;
// One ReadFile or WriteFile takes at most this much.
constexpr std::size_t kChunk = 4096;
// WaitCommEvent that completes at once (bytes already there) is looped on
// this many times, then the rest is left to the event loop.
constexpr int kMaxImmediateWaits = 64;
// The safety net under the wait for received bytes: the receive queue is
// also looked at this often while the port is open. Wine's serial wait runs
// on a polling thread of its own and has been seen to let a byte through
// without ending (an acknowledgement lost for good under load); a driver
// that never does so costs 50 cheap ioctls a second.
constexpr int kPollMs = 20;

TUniqueHandle ManualResetEvent()
{
    return TUniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

} // namespace

std::wstring Win32DevicePath(const std::string& name)
{
    if (name.starts_with("\\\\.\\"))
        return Utf8ToWide(name);
    return L"\\\\.\\" + Utf8ToWide(name);
}

// The handle and the three overlapped operations: the wait for received
// bytes, the read that follows it, the write. Each has its own event.
struct TWinSerialDevice::TIo {
    TUniqueHandle Port;
    TUniqueHandle WaitEvent = ManualResetEvent();
    TUniqueHandle ReadEvent = ManualResetEvent();
    TUniqueHandle WriteEvent = ManualResetEvent();
    OVERLAPPED WaitOv{};
    OVERLAPPED ReadOv{};
    OVERLAPPED WriteOv{};
    DWORD Mask = 0;
    bool WaitPending = false;
    bool WritePending = false;
    bool Lost = false;
    std::string WriteBuf;   // the bytes of the write in flight; stable until it completes
    std::unique_ptr<QWinEventNotifier> WaitNotifier;
    std::unique_ptr<QWinEventNotifier> WriteNotifier;
    std::unique_ptr<QTimer> Poll;
};

TWinSerialDevice::TWinSerialDevice(std::size_t inputStoreSize, QObject* parent)
    : QIODevice(parent), InputStoreSize_(inputStoreSize)
{
}

TWinSerialDevice::~TWinSerialDevice()
{
    Release();
}

TWinSerialDevice::TOpenResult TWinSerialDevice::OpenPort(const std::string& name)
{
    Release();
    auto io = std::make_unique<TIo>();
    if (!io->WaitEvent || !io->ReadEvent || !io->WriteEvent)
        return {::GetLastError(), "create events"};
    io->WaitOv.hEvent = io->WaitEvent.Get();
    io->ReadOv.hEvent = io->ReadEvent.Get();
    io->WriteOv.hEvent = io->WriteEvent.Get();

    // Exclusive (no sharing): Windows lets one program at a time hold a COM port.
    io->Port = TUniqueHandle(::CreateFileW(Win32DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!io->Port)
        return {::GetLastError(), "open"};
    const HANDLE port = io->Port.Get();

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        return {::GetLastError(), "read the line settings"};
    dcb.BaudRate = kBaud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(port, &dcb))
        return {::GetLastError(), "set the line"};
    // A port without modem-control lines (a pseudo-terminal under Wine)
    // cannot raise DTR and RTS; that is no reason to refuse it. Any other
    // failure is.
    for (const DWORD line : {SETDTR, SETRTS}) {
        if (!::EscapeCommFunction(port, line) && ::GetLastError() != ERROR_NOT_SUPPORTED)
            return {::GetLastError(), line == SETDTR ? "set DTR" : "set RTS"};
    }
    // Reads return at once with what the driver holds.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    if (!::SetCommTimeouts(port, &timeouts))
        return {::GetLastError(), "set the time-outs"};
    ::SetupComm(port, static_cast<DWORD>(InputStoreSize_), kDriverOutQueue);   // a wish only; ignored where not supported
    if (!::SetCommMask(port, EV_RXCHAR))
        return {::GetLastError(), "watch for received bytes"};
    ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);

    io->WaitNotifier = std::make_unique<QWinEventNotifier>(io->WaitEvent.Get());
    io->WriteNotifier = std::make_unique<QWinEventNotifier>(io->WriteEvent.Get());
    connect(io->WaitNotifier.get(), &QWinEventNotifier::activated, this, [this] { OnWaitDone(); });
    connect(io->WriteNotifier.get(), &QWinEventNotifier::activated, this, [this] { OnWriteDone(); });
    io->Poll = std::make_unique<QTimer>();
    io->Poll->setInterval(kPollMs);
    connect(io->Poll.get(), &QTimer::timeout, this, [this] { LookAtQueue(); });

    Io_ = std::move(io);
    Input_.clear();
    InputPos_ = 0;
    Output_.clear();
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    ArmWait();
    Io_->Poll->start();
    return {};
}

void TWinSerialDevice::close()
{
    Release();
    QIODevice::close();
}

void TWinSerialDevice::Release()
{
    if (!Io_)
        return;
    std::unique_ptr<TIo> io = std::move(Io_);
    io->Poll.reset();
    io->WaitNotifier.reset();
    io->WriteNotifier.reset();
    const HANDLE port = io->Port.Get();
    // A mask of nothing ends a pending WaitCommEvent; CancelIoEx ends the rest.
    ::SetCommMask(port, 0);
    ::PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
    ::CancelIoEx(port, nullptr);
    io->Port.Reset();
    // The OVERLAPPED structures must outlive their operations: wait, briefly,
    // for the cancelled ones to finish before they go.
    std::array<HANDLE, 2> pending{};
    DWORD count = 0;
    if (io->WaitPending)
        pending[count++] = io->WaitEvent.Get();
    if (io->WritePending)
        pending[count++] = io->WriteEvent.Get();
    if (count > 0)
        ::WaitForMultipleObjects(count, pending.data(), TRUE, 1000);
    Input_.clear();
    InputPos_ = 0;
    Output_.clear();
}

qint64 TWinSerialDevice::bytesAvailable() const
{
    return static_cast<qint64>(Input_.size() - InputPos_) + QIODevice::bytesAvailable();
}

qint64 TWinSerialDevice::bytesToWrite() const
{
    return static_cast<qint64>(Output_.size());
}

qint64 TWinSerialDevice::readData(char* data, qint64 maxSize)
{
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(maxSize), Input_.size() - InputPos_);
    std::copy_n(Input_.data() + InputPos_, n, data);
    InputPos_ += n;
    if (InputPos_ == Input_.size()) {
        Input_.clear();
        InputPos_ = 0;
    }
    // Reading paused while the store was full: room again.
    if (Io_ && !Io_->WaitPending && !Io_->Lost && n > 0)
        QMetaObject::invokeMethod(this, [this] { if (Io_ && !Io_->WaitPending && !Io_->Lost) ArmWait(); },
                                  Qt::QueuedConnection);
    return static_cast<qint64>(n);
}

qint64 TWinSerialDevice::writeData(const char* data, qint64 size)
{
    if (!Io_ || Io_->Lost)
        return -1;
    Output_.append(data, static_cast<std::size_t>(size));
    // As QSerialPort does: the bytes go to the driver from the event loop (or
    // at StartWriting), so that a run of single-byte puts becomes one write.
    QMetaObject::invokeMethod(this, [this] { StartWriting(); }, Qt::QueuedConnection);
    return size;
}

void TWinSerialDevice::ReadWhatArrived()
{
    std::array<char, kChunk> buffer{};
    while (Io_ && !Io_->Lost) {
        const std::size_t stored = Input_.size() - InputPos_;
        if (stored >= InputStoreSize_)
            return;
        // Only what the driver holds is asked for, so that the read never
        // waits (Wine's serial reads may wait despite the time-outs).
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(Io_->Port.Get(), &errors, &status)) {
            Lost("read", ::GetLastError());
            return;
        }
        if (status.cbInQue == 0)
            return;
        const DWORD want = static_cast<DWORD>(
            std::min<std::size_t>({buffer.size(), InputStoreSize_ - stored, status.cbInQue}));
        DWORD got = 0;
        if (!::ReadFile(Io_->Port.Get(), buffer.data(), want, &got, &Io_->ReadOv)) {
            if (::GetLastError() != ERROR_IO_PENDING) {
                Lost("read", ::GetLastError());
                return;
            }
            // With reads set to return at once, this completes without delay.
            if (!::GetOverlappedResult(Io_->Port.Get(), &Io_->ReadOv, &got, TRUE)) {
                Lost("read", ::GetLastError());
                return;
            }
        }
        if (got == 0)
            return;
        Input_.append(buffer.data(), got);
    }
}

void TWinSerialDevice::ArmWait()
{
    const std::size_t before = Input_.size() - InputPos_;
    for (int round = 0; Io_ && !Io_->Lost && !Io_->WaitPending; ++round) {
        ReadWhatArrived();
        if (!Io_ || Io_->Lost || Input_.size() - InputPos_ >= InputStoreSize_)
            break;
        if (round == kMaxImmediateWaits) {
            QMetaObject::invokeMethod(this, [this] { if (Io_ && !Io_->WaitPending) ArmWait(); }, Qt::QueuedConnection);
            break;
        }
        Io_->Mask = 0;
        if (::WaitCommEvent(Io_->Port.Get(), &Io_->Mask, &Io_->WaitOv))
            continue;   // completed at once: read and arm again
        if (::GetLastError() == ERROR_IO_PENDING) {
            Io_->WaitPending = true;
            // Wine takes the receive queue as it is when the wait starts for
            // its baseline: a byte that came between the look above and the
            // wait would never end it. So one more look, now that the wait
            // is armed; whatever comes later changes the queue and ends it.
            ReadWhatArrived();
            break;
        }
        Lost("wait for input", ::GetLastError());
    }
    if (Input_.size() - InputPos_ > before)
        emit readyRead();
}

void TWinSerialDevice::LookAtQueue()
{
    if (!Io_ || Io_->Lost)
        return;
    const std::size_t before = Input_.size() - InputPos_;
    if (Io_->WaitPending)
        ReadWhatArrived();
    else
        ArmWait();
    if (Io_ && Input_.size() - InputPos_ > before)
        emit readyRead();
}

void TWinSerialDevice::OnWaitDone()
{
    if (!Io_ || !Io_->WaitPending || !HasOverlappedIoCompleted(&Io_->WaitOv))
        return;
    Io_->WaitPending = false;
    DWORD unused = 0;
    // A wait that ended without an event (Wine ends it when the receive
    // queue is purged) is simply armed again; whether the port is still
    // there, the look at its receive queue in ArmWait tells.
    if (!::GetOverlappedResult(Io_->Port.Get(), &Io_->WaitOv, &unused, FALSE) &&
        ::GetLastError() != ERROR_OPERATION_ABORTED) {
        Lost("wait for input", ::GetLastError());
        emit readyRead();
        return;
    }
    ArmWait();
}

void TWinSerialDevice::StartWriting()
{
    while (Io_ && !Io_->Lost && !Io_->WritePending && !Output_.empty()) {
        Io_->WriteBuf.assign(Output_, 0, std::min(Output_.size(), kChunk));
        DWORD written = 0;
        if (::WriteFile(Io_->Port.Get(), Io_->WriteBuf.data(), static_cast<DWORD>(Io_->WriteBuf.size()), &written,
                        &Io_->WriteOv)) {
            Output_.erase(0, written);
            emit bytesWritten(written);
            continue;
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            Lost("write", ::GetLastError());
            return;
        }
        Io_->WritePending = true;
    }
}

void TWinSerialDevice::OnWriteDone()
{
    if (!Io_ || !Io_->WritePending || !HasOverlappedIoCompleted(&Io_->WriteOv))
        return;
    Io_->WritePending = false;
    DWORD written = 0;
    if (!::GetOverlappedResult(Io_->Port.Get(), &Io_->WriteOv, &written, FALSE)) {
        Lost("write", ::GetLastError());
        return;
    }
    Output_.erase(0, written);
    if (written > 0)
        emit bytesWritten(written);
    StartWriting();
}

bool TWinSerialDevice::waitForReadyRead(int msecs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(msecs, 0));
    while (bytesAvailable() == 0 && Io_ && !Io_->Lost) {
        StartWriting();
        std::array<HANDLE, 2> events{};
        std::array<void (TWinSerialDevice::*)(), 2> handlers{};
        DWORD count = 0;
        if (Io_->WaitPending) {
            events[count] = Io_->WaitEvent.Get();
            handlers[count++] = &TWinSerialDevice::OnWaitDone;
        }
        if (Io_->WritePending) {
            events[count] = Io_->WriteEvent.Get();
            handlers[count++] = &TWinSerialDevice::OnWriteDone;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        if (count == 0) {
            // Reading paused (full store) or about to be re-armed: look again soon.
            ::Sleep(static_cast<DWORD>(std::min<long long>(left, 5)));
            ArmWait();
            continue;
        }
        const DWORD result = ::WaitForMultipleObjects(count, events.data(), FALSE,
                                                      static_cast<DWORD>(std::min<long long>(left, kPollMs)));
        if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count)
            (this->*handlers[result - WAIT_OBJECT_0])();
        else if (result == WAIT_TIMEOUT)
            LookAtQueue();   // the safety net, as the timer is with an event loop
        else
            return false;
    }
    return bytesAvailable() > 0;
}

void TWinSerialDevice::ClearInput()
{
    Input_.clear();
    InputPos_ = 0;
    if (Io_ && !Io_->Lost)
        ::PurgeComm(Io_->Port.Get(), PURGE_RXCLEAR);
}

void TWinSerialDevice::Lost(const char* step, DWORD error)
{
    if (!Io_ || Io_->Lost)
        return;
    Io_->Lost = true;
    if (OnLost_)
        OnLost_(std::string(step) + " failed: " + WindowsErrorText(error));
}
