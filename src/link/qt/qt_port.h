// TQtPort: what the serial port (TComPort) and the network port (TNetPort)
// are to their users beyond the link interface: a name that says which
// device to open, a cancel from another thread, the fill of the buffers. A
// front end can hold either kind of port as this. Each kind does its work in
// an engine of its own (TEngine) on its Qt I/O device; this class hands the
// calls to it.
//
// All calls are made on the thread that owns the port, one at a time; only
// RequestCancel() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device_link.h"

class TQtPort : public TDeviceLink {
public:
    // The output queue and the input store, in the bytes the protocol puts
    // and takes.
    static constexpr std::size_t kOutSize = 4096;
    static constexpr std::size_t kInputStoreSize = 8192;

    ~TQtPort() override;
    TQtPort(const TQtPort&) = delete;
    TQtPort& operator=(const TQtPort&) = delete;

    // The port to open; empty while none is chosen. Takes effect at the next
    // open.
    void SetPortName(const std::string& name);
    std::string PortName() const;

    void SetOpen(bool open) override;
    bool IsOpen() const override;
    // The machine's monotonic clock.
    std::int64_t ClockMs() const override;
    void PutString(std::string_view bytes) override;
    void PutChar(std::uint8_t byte) override;
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                       bool ignoreCase) override;
    void DiscardInput() override;

    // Thread-safe. The running wait (or open) and every later one throw
    // TCommandCancelled until ClearCancel(); puts throw it too, so no
    // further byte is queued.
    void RequestCancel();
    void ClearCancel();

    // Bytes waiting in the input store, and bytes put that the OS has not
    // yet taken; 0 while the port is closed.
    std::size_t InBuffUsed() const;
    std::size_t OutBuffUsed() const;

protected:
    // The working part of one kind of port: the calls above, as their
    // descriptions say, and SetOpen split into Open and Close.
    class TEngine {
    public:
        virtual ~TEngine() = default;
        virtual void SetPortName(const std::string& name) = 0;
        virtual std::string PortName() const = 0;
        virtual void Open() = 0;
        virtual void Close() = 0;
        virtual bool IsOpen() const = 0;
        virtual void Put(std::string_view bytes) = 0;
        virtual bool Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) = 0;
        virtual void DiscardInput() = 0;
        virtual void RequestCancel() = 0;
        virtual void ClearCancel() = 0;
        virtual std::size_t InBuffUsed() const = 0;
        virtual std::size_t OutBuffUsed() const = 0;
    };

    explicit TQtPort(std::unique_ptr<TEngine> engine);

private:
    std::unique_ptr<TEngine> Engine_;
};
