// TComPort: the serial link to the device, on QSerialPort.
//
// Line settings applied at every open: 9600 baud, 8 data bits, no parity,
// 1 stop bit, no flow control of either kind, DTR and RTS on, a line
// transparent for all 256 byte values. Output queue 4096 bytes, input store
// 8192 bytes (beyond that, bytes stay in the driver until a wait takes some).
//
// Open refuses, before it opens anything, a path that is no serial line (a
// regular file, /dev/null, a virtual console: "not a serial port (...)"),
// and a device that is the terminal the program runs in (its controlling
// terminal) or that standard input, output or error is connected to. Its
// errors' messages never name the port (see link_messages.h).
//
// All calls are made on the thread that owns the port, one at a time; only
// RequestCancel() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_link.h"

// A port as the prompt and --list-ports show it.
struct TPortInfo {
    std::string Device;       // what Open uses: "/dev/ttyUSB0" (POSIX), "COM3" (Windows)
    std::string Description;  // the driver's or the USB device's description; may be empty
    std::string ById;         // the stable /dev/serial/by-id/... link, where one exists
};

class TComPort : public TDeviceLink {
public:
    // Asked for the port while none is chosen; given the available ports,
    // returns the chosen device, or nullopt when the user cancelled.
    using TPortPrompt = std::function<std::optional<std::string>(const std::vector<TPortInfo>&)>;

    static constexpr std::size_t kOutSize = 4096;
    static constexpr std::size_t kInputStoreSize = 8192;

    explicit TComPort(TPortPrompt prompt = {});
    ~TComPort() override;
    TComPort(const TComPort&) = delete;
    TComPort& operator=(const TComPort&) = delete;

    // The chosen port (the "ComNumber"); empty while none is chosen.
    void SetPortName(const std::string& device);
    std::string PortName() const;

    void SetOpen(bool open) override;
    bool IsOpen() const override;
    std::int64_t ClockMs() const override;
    void PutString(std::string_view bytes) override;
    void PutChar(std::uint8_t byte) override;
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                       bool ignoreCase) override;
    // Empties the input store and has the driver flush its receive queue.
    void DiscardInput() override;

    // Thread-safe. The running wait and every later one throw TCommandCancelled
    // until ClearCancel(); puts throw it too, so no further byte is queued.
    void RequestCancel();
    void ClearCancel();

    // Bytes waiting in the input store, and bytes in the output queue that
    // the OS has not yet taken; 0 while the port is closed.
    std::size_t InBuffUsed() const;
    std::size_t OutBuffUsed() const;

    // Ports that the prompt lists, in a stable order; never pseudo-terminals.
    static std::vector<TPortInfo> AvailablePorts();

    // The path that the port `name` opens: a path as it is ("/", "./" and
    // "../" start one); another name in /dev ("ttyUSB0"), unless it is
    // nothing there but a file in the current folder.
    static std::string LocationOf(const std::string& name);

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};
