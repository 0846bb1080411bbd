// TDeviceModel: the simulated device's boot loader as a unit without I/O,
// threads or locks. Bytes from the tool go in with the moment they were put
// on the line; the model answers at the moments a real device would (the
// handshake "US" -> "OK", the start byte, sectors, "K", the checksum echo,
// every fault scenario, a line paced at a baud rate) and hands its answers to
// the line it is served on when they are due. The fronts drive it: the pty
// of TDeviceSimulator, the TCP server of devsim/net, and the in-process link
// of devsim/link, each on its own clock (a real one, or a virtual one in tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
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
    int TransfersDropped = 0;                  // given up by the device's time-outs (a tool that went away)
    bool LineClosed = false;                   // by CloseAfterSector or CloseLine()
    std::vector<std::uint8_t> IdleBytes;       // raw bytes taken outside a transfer (start bytes included), first 1 MiB
    std::vector<std::uint8_t> LastCompleteImage; // Image of the last complete transfer; empty before one
};

// One line about what the simulated device received or answered, for a
// trace: "request 1: \"US\"", "reply \"OK\"", "start byte \"O\": transfer 1",
// every 50th sector and the last, the echo, and each fault as it fires
// ("no acknowledgement from here on (stop-at=100)"). Bytes that are no
// printable ASCII are written \xHH. Called with none of the simulator's locks
// held; it must not call back into the simulator.
using TDevSimEventSink = std::function<void(std::string_view event)>;

// What the model needs of the line it is served on: a place for its answers.
class TDeviceLine {
public:
    using TTime = std::chrono::steady_clock::time_point;
    virtual ~TDeviceLine() = default;
    // The device puts `bytes` on the line at `at` (the moment they are due,
    // which may lie before the call). Returns how many the line took; fewer
    // means it is full for now, and the rest waits in the device until the
    // front calls TDeviceModel::ResumeOutput.
    virtual std::size_t Send(std::span<const std::uint8_t> bytes, TTime at) = 0;
};

class TDeviceModel {
public:
    using TTime = std::chrono::steady_clock::time_point;

    // What the device holds at most, so that a tool that writes and never
    // reads cannot make it grow: bytes taken from the line whose arrival is
    // still ahead (a paced line), and answers not yet handed to the line.
    // While its answers are at the limit the device takes nothing more, as a
    // loader blocked on its own transmitter would.
    static constexpr std::size_t kInputLimit = 8192;
    static constexpr std::size_t kOutputLimit = 4096;

    // A loader's character time-out: a sector whose bytes stop coming for
    // longer than one tick, or no sector within the tool's 50-tick wait, is
    // given up, and the device waits for contact again.
    static constexpr std::chrono::milliseconds kByteTimeout{55};
    static constexpr std::chrono::milliseconds kSectorTimeout{50 * 55};

    // `trace`: collect the trace's lines for TakeEvents.
    explicit TDeviceModel(TDevSimOptions options, bool trace = false);

    const TDevSimOptions& Options() const { return Options_; }

    // How many more bytes the device takes from the line now.
    std::size_t InputRoom() const;
    // The tool's bytes, put on the line at `now` (at most InputRoom(); more
    // are dropped, as an overrun receiver drops them). On a paced line each
    // arrives a byte time after the one before it.
    void Receive(std::span<const std::uint8_t> bytes, TTime now);
    void Receive(std::string_view bytes, TTime now);

    // Runs what is due up to `now` in the order of the simulated line: bytes
    // arriving, answers going out through `line`, time-outs firing. A late
    // call changes nothing about what happens in which order.
    void Advance(TTime now, TDeviceLine& line);
    // The line has room again after a Send that took fewer bytes than offered.
    void ResumeOutput() { OutputBlocked_ = false; }
    // A Send took fewer bytes than offered and ResumeOutput has not come since.
    bool OutputBlocked() const { return OutputBlocked_; }
    // The next moment at which Advance has something to do; TTime::max() for none.
    TTime NextEvent() const;
    // The moment the next answer goes to the line; TTime::max() for none yet.
    TTime NextAnswer() const { return NextOutputTime(); }

    // Answers decided on and not yet handed to the line.
    std::size_t Unsent() const { return Output_.size(); }
    // Bytes received whose arrival on the simulated line lies after `now`.
    std::size_t InFlight(TTime now) const;

    // The line is gone: by the device's own close-at, or CloseLine().
    bool LineClosed() const { return Report_.LineClosed; }
    // Closes the line now, as an unplugged cable would: what waits either
    // way is dropped, and a running transfer ends.
    void CloseLine();
    // A new tool at the other end (a new TCP connection): the bytes under way
    // are dropped, and a transfer half-way is given up; the device waits for
    // contact again.
    void NewPeer();

    // The transfer has come to its end (echo sent or withheld, acknowledging
    // stopped, line closed, or given up); stays so until the next start byte.
    bool TransferEnded() const { return TransferEnded_; }
    const TDevSimReport& Report() const { return Report_; }
    // The trace's lines since the last call, in order.
    std::vector<std::string> TakeEvents();

private:
    struct TInByte {
        TTime Arrival;
        std::uint8_t Byte;
    };
    enum class TOutKind {
        Plain,
        Ack,                  // an acknowledgement: its sector's successor may come
        Echo,                 // the checksum echo: sending it ends the transfer
    };
    struct TOutByte {
        TTime Ready;          // the device wants to send it from this moment
        std::uint8_t Byte;
        TOutKind Kind;
        std::uint64_t AckNumber; // Ack: which one (1, 2, ... over the device's life)
    };
    enum class TState { Idle, Transfer };

    TTime NextInputTime() const;
    TTime NextOutputTime() const;
    TTime TimeoutAt() const;
    void WriteHead(TTime due, TDeviceLine& line);
    void TakeByte(std::uint8_t byte, TTime at);
    void TakeImageByte(std::uint8_t byte, TTime at);
    void Queue(std::string_view bytes, TTime ready, TOutKind kind = TOutKind::Plain);
    void DropTransfer(const std::string& why);
    void EndTransfer();
    void Note(std::string event);

    const TDevSimOptions Options_;
    const bool Trace_;
    const TTime::duration ByteTime_;   // zero: unpaced
    std::vector<std::string> Events_;

    std::deque<TInByte> Input_;         // taken from the line, waiting for their arrival on the simulated line
    std::deque<TOutByte> Output_;       // ordered by Ready
    TTime LastArrival_{};
    TTime LastWrite_{};
    TTime LastImageByte_{};             // arrival of the transfer's latest byte (or of the start byte)
    bool OutputBlocked_ = false;
    TState State_ = TState::Idle;
    bool PrevWasRequestFirst_ = false;
    bool RequestSeen_ = false;          // a "US" since the last transfer: a start byte now begins one
    int ImageBytes_ = 0;                // received in the running transfer
    std::uint64_t AcksQueued_ = 0;      // acknowledgements decided on
    std::uint64_t AcksWritten_ = 0;     // of those, handed to the line (the first byte of a double one counts)
    bool TransferEnded_ = false;
    TDevSimReport Report_;
};

// Bytes as a trace shows them: printable ASCII as it is, in quotes; any
// other byte, the backslash and the quote as \xHH, the escape that the
// scenarios' TEXT takes.
std::string TraceQuoted(std::string_view bytes);
