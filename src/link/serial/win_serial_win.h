// TWinSerialDevice: a COM port as a Qt I/O device, on the Win32 serial API
// with overlapped I/O whose completions are signalled by event handles
// (QWinEventNotifier brings them into the thread's event loop).
//
// Why not QSerialPort's Windows backend: it waits for received bytes with an
// overlapped WaitCommEvent without an event handle and expects the completion
// on an I/O completion port. Wine carries such a wait out synchronously, so
// QSerialPort::open() does not return until a byte arrives. An overlapped
// WaitCommEvent(EV_RXCHAR) with an event handle, followed by ReadFile, and an
// overlapped WriteFile work there and on Windows alike.
//
// The device is sequential and unbuffered on Qt's side: it keeps its own
// input store (received bytes not yet read, up to a limit beyond which the
// driver keeps them) and output queue (bytes written that the driver has not
// yet taken). Everything happens on the thread that opened it.
#pragma once

#include <windows.h>

#include <QIODevice>
#include <functional>
#include <memory>
#include <string>

class QWinEventNotifier;

class TWinSerialDevice final : public QIODevice {
public:
    // How an open ended: Ok, or the Win32 error of the step that failed
    // (ERROR_FILE_NOT_FOUND for a port that does not exist, ERROR_ACCESS_DENIED
    // for one another program holds).
    struct TOpenResult {
        DWORD Error = ERROR_SUCCESS;
        std::string Step;   // "open", "set the line", ...
    };

    // `inputStoreSize`: received bytes held before reading pauses.
    explicit TWinSerialDevice(std::size_t inputStoreSize, QObject* parent = nullptr);
    ~TWinSerialDevice() override;

    // "COM3", "\\.\COM12": opened at 9600 baud, 8 data bits, no parity, one
    // stop bit, no flow control, DTR and RTS on where the port has them.
    TOpenResult OpenPort(const std::string& name);
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool waitForReadyRead(int msecs) override;

    // Hands the queued output to the driver now.
    void StartWriting();
    // Drops the input store and the driver's receive queue.
    void ClearInput();

    // Called once when the port fails under a read or a write (a device that
    // went away), with the reason; the device stays open so that what was
    // received can still be read, until it is closed.
    void SetOnLost(std::function<void(const std::string&)> onLost) { OnLost_ = std::move(onLost); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    struct TIo;

    void ReadWhatArrived();
    void ArmWait();
    void OnWaitDone();
    void LookAtQueue();
    void OnWriteDone();
    void Lost(const char* step, DWORD error);
    void Release();

    std::size_t InputStoreSize_;
    std::unique_ptr<TIo> Io_;
    std::string Input_;
    std::size_t InputPos_ = 0;
    std::string Output_;
    std::function<void(const std::string&)> OnLost_;
};

// The Win32 device path of a port name: "COM12" -> "\\.\COM12".
std::wstring Win32DevicePath(const std::string& name);
