// TDeviceSimulator: the device's side of the wire protocol on a pseudo-terminal,
// so that the tool runs and is tested without hardware. The tool opens
// SlavePath() as its serial port; the simulator serves the master side on a
// thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wire_format.h"

struct TDevSimOptions {
    // Handshake
    bool Silent = false;                       // never answer anything
    std::string Reply{wire::kContactReply};    // sent for each "US" ("ok", "Ok", "OOK", noise + "OK", ...)
    std::chrono::milliseconds ReplyDelay{0};   // answer late

    // Transfer
    int StopBeforeSector = 0;                  // stop acknowledging before this sector (5..492); 0 = never
    std::chrono::milliseconds AckDelay{0};     // time to write a received sector to flash before acknowledging it
    bool LowerCaseAck = false;                 // acknowledge with "k"
    std::string NoiseBeforeAck{};              // bytes sent before each acknowledgement
    bool DoubleAck = false;                    // send every acknowledgement twice
    enum class TEcho { Correct, Wrong, None } Echo = TEcho::Correct;
    int CloseAfterSector = 0;                  // close the line (far end goes away) after receiving this sector; 0 = never

    // Line pacing: process received bytes no faster than a real line would
    // deliver them (10 bits a byte). 0 = unpaced.
    int PaceBaud = 0;
};

// What the simulated device saw.
struct TDevSimReport {
    std::uint64_t BytesReceived = 0;           // every byte from the tool
    int HandshakesAnswered = 0;
    int SectorsReceived = 0;                   // complete sectors after the start byte
    bool TransferStarted = false;              // start byte "O" seen after a handshake
    bool TransferComplete = false;             // all 489 sectors received
    bool EchoSent = false;
    std::uint8_t Checksum = 0;                 // of the bytes received as image
    std::vector<std::uint8_t> Image;           // 0x10000 bytes: received sectors at their offsets, 0xFF elsewhere
    // Image bytes that arrived while the acknowledgement asking for their
    // sector had not yet been written: the tool sent ahead of the device,
    // which a device busy writing flash would not have heard.
    int BytesBeforeAck = 0;

    // The fields above that describe a transfer (SectorsReceived, TransferComplete,
    // EchoSent, Checksum, Image, BytesBeforeAck) start afresh with every start
    // byte; the counters below add up over the simulator's life.
    int HandshakeRequests = 0;                 // "US" seen, answered or not
    int AcksSent = 0;                          // acknowledgements written (a double one counts twice)
    int TransfersStarted = 0;
    int TransfersCompleted = 0;                // all 489 sectors received
    int TransfersEnded = 0;                    // echo sent or withheld, acknowledging stopped, or line closed
    bool LineClosed = false;                   // by CloseAfterSector or CloseLine()
    std::vector<std::uint8_t> IdleBytes;       // raw bytes taken outside a transfer (start bytes included), first 1 MiB
    std::vector<std::uint8_t> LastCompleteImage; // Image of the last complete transfer; empty before one
};

// One line about what the simulated device received or answered, for a
// trace: "request 1: \"US\"", "reply \"OK\"", "start byte \"O\": transfer 1",
// every 50th sector and the last, the echo, and each fault as it fires
// ("no acknowledgement from here on (stop-at=100)"). Bytes that are no
// printable ASCII are written \xHH. Called on the simulator's own thread,
// with none of its locks held; it must not call back into the simulator.
using TDevSimEventSink = std::function<void(std::string_view event)>;

class TDeviceSimulator {
public:
    explicit TDeviceSimulator(TDevSimOptions options = {}, TDevSimEventSink onEvent = {});
    ~TDeviceSimulator();   // stops the thread and closes the pty
    TDeviceSimulator(const TDeviceSimulator&) = delete;
    TDeviceSimulator& operator=(const TDeviceSimulator&) = delete;

    // Path of the pty's slave side, for the tool to open (e.g. /dev/pts/7).
    std::string SlavePath() const;

    // Snapshot of what the device has seen so far (thread-safe).
    TDevSimReport Report() const;

    // Close the line now, as an unplugged cable would.
    void CloseLine();

    // Block until the simulated device has sent its echo (or decided to send
    // none) or `timeout` passes; true when the transfer came to its end.
    // Stopping to acknowledge and a closed line end a transfer too. The end
    // stays seen until the next start byte, so a wait after the end returns
    // at once.
    bool WaitForTransferEnd(std::chrono::milliseconds timeout) const;
    // The same, also ending (false) as soon as `stop` is requested.
    bool WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const;

    // Block until the tool has read every byte the device sent (a closed pty
    // throws unread bytes away), or `timeout` passes; false then, and when
    // the line is closed.
    bool WaitUntilReadByTool(std::chrono::milliseconds timeout) const;

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};
