// A fake serial link on virtual time, for tests of the protocol and of the
// link's wait algorithm. It runs the real wait (RunWaitForString) against a
// clock that only moves when a wait sleeps: a sleep jumps straight to the next
// scripted arrival or to the wait's give-up time. So a 1000-attempt handshake
// time-out (55+ s of device time) runs in milliseconds, and every timing rule
// can be checked to the millisecond.
//
// The far end is scripted: bytes arrive at chosen virtual times (Arrive), a
// callback sees every byte put (OnPut) and can schedule answers, and
// TFakeDevice plays a whole device on top of that. By default a byte reaches
// the far end the moment it is put and the output queue never fills;
// ModelLine gives the output a line rate and the real queue's capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_link.h"
#include "link_core.h"

class TScriptedLink final : public TDeviceLink, private TWaitBackend {
public:
    // One byte handed to the link, with the virtual time of the put.
    struct TPut {
        std::uint8_t Byte = 0;
        std::int64_t AtMs = 0;
        bool ViaPutChar = false; // false: part of a PutString
    };

    // Virtual time starts at `startMs` (a tick starts at every multiple of 55).
    explicit TScriptedLink(std::int64_t startMs = 0);

    // ---- the far end
    // Bytes reach the input store at virtual time `atMs` (now, if it is past).
    void Arrive(std::string_view bytes, std::int64_t atMs);
    void ArriveAfter(std::string_view bytes, std::int64_t delayMs) { Arrive(bytes, NowMs_ + delayMs); }
    // Called for every byte put, after it has been recorded, with the virtual
    // time at which the byte reaches the far end (the time of the put unless
    // a line is modelled).
    void OnPut(std::function<void(std::uint8_t byte, std::int64_t atMs)> handler);
    // Called whenever a responsive wait lets the front end handle its events
    // (may move the clock with Advance, add input, or throw TCommandCancelled).
    void OnProcessEvents(std::function<void()> handler);

    // ---- the line
    // From now on bytes leave the output queue one after another at `baud`
    // (10 bits a byte) and reach the far end when they have left; a put that
    // finds less room than its bytes need in a queue of `capacity` bytes
    // throws TLinkError("Output buffer too small for block") and queues
    // nothing, as the real link does.
    void ModelLine(int baud, std::size_t capacity = 4096);

    // ---- faults
    // The next SetOpen(true) throws TLinkError(message) and leaves the port closed.
    void FailOpen(std::string message);
    // The put that would queue byte number `index` (0-based, counting every
    // byte put so far) throws TLinkError(message) and queues nothing.
    void FailPutAt(std::size_t index, std::string message);
    // The same with TPortLost(message): the port went away under the put.
    void LosePortAt(std::size_t index, std::string message);

    // ---- the clock
    std::int64_t Now() const { return NowMs_; }
    void Advance(std::int64_t ms);

    // ---- what happened
    const std::vector<TPut>& Puts() const { return Puts_; }
    std::string PutBytes() const;
    // Bytes in the input store now (arrived, not yet taken by a wait).
    std::string PendingInput();
    int OpenCalls() const { return OpenCalls_; }
    int CloseCalls() const { return CloseCalls_; }
    int WaitCalls() const { return WaitCalls_; }
    int ProcessEventsCalls() const { return ProcessEventsCalls_; }
    int DiscardCalls() const { return DiscardCalls_; }

    // ---- TDeviceLink
    void SetOpen(bool open) override;
    bool IsOpen() const override { return Open_; }
    std::int64_t ClockMs() const override { return NowMs_; }
    void PutString(std::string_view bytes) override;
    void PutChar(std::uint8_t byte) override;
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                       bool ignoreCase) override;
    // Drops the bytes that have arrived by now; bytes scheduled for later
    // still arrive when their time comes.
    void DiscardInput() override;

private:
    // ---- TWaitBackend on the virtual clock
    std::int64_t NowMs() override { return NowMs_; }
    std::optional<std::uint8_t> TakeByte() override;
    void ProcessPendingEvents() override;
    void WaitForInput(std::int64_t untilMs, bool responsive) override;

    void Put(std::string_view bytes, bool viaPutChar);
    void DeliverDue();
    // The virtual time at which a byte put now reaches the far end.
    std::int64_t SendOneByte();

    std::int64_t NowMs_;
    std::multimap<std::int64_t, std::uint8_t> Scheduled_; // equal times keep their order
    std::deque<std::uint8_t> Store_;
    std::vector<TPut> Puts_;
    std::function<void(std::uint8_t, std::int64_t)> PutHandler_;
    std::function<void()> EventsHandler_;
    std::optional<std::string> OpenFailure_;
    struct TPutFailure {
        std::size_t Index;
        std::string Message;
        bool Lost;
    };
    std::optional<TPutFailure> PutFailure_;
    // The modelled line: 0 while bytes reach the far end at once.
    std::int64_t ByteTimeUs_ = 0;
    std::size_t OutCapacity_ = 0;
    std::int64_t LineFreeAtUs_ = 0;
    std::deque<std::int64_t> LeavingAtUs_; // bytes still in the output queue
    bool Open_ = false;
    bool InPutHandler_ = false;
    int IdleWakeups_ = 0;
    int OpenCalls_ = 0;
    int CloseCalls_ = 0;
    int WaitCalls_ = 0;
    int ProcessEventsCalls_ = 0;
    int DiscardCalls_ = 0;
};

// How the fake device behaves. The defaults are a healthy device that answers
// at once.
struct TFakeDeviceOptions {
    // Handshake: the reply to each "US", or none.
    std::optional<std::string> Reply = std::string("OK");
    std::int64_t ReplyDelayMs = 0;

    // Transfer
    std::string Ack = "K";
    std::int64_t AckDelayMs = 2;
    int StopBeforeSector = 0;       // no acknowledgement for the sector before this one (5..492)
    std::string NoiseBeforeAck{};   // sent with each acknowledgement, in front of it
    bool DoubleAck = false;
    std::int64_t SecondAckAfterMs = 0; // with DoubleAck: the second "K" comes this much later
    // The echo: the checksum by default; a fixed byte; or none at all.
    enum class TEcho { Checksum, Fixed, None } Echo = TEcho::Checksum;
    std::uint8_t FixedEcho = 0;
    std::int64_t EchoDelayMs = 2;
};

// A device on a TScriptedLink: answers "US" in the idle state, takes the start
// byte "O" (after a handshake) and 62,592 image bytes, acknowledges each
// sector but the last and echoes the checksum; then it is idle again.
class TFakeDevice {
public:
    static constexpr std::uint32_t kFirstOffset = 0x200;
    static constexpr std::uint32_t kEndOffset = 0xF680;
    static constexpr std::uint32_t kSectorSize = 128;

    TFakeDevice(TScriptedLink& link, TFakeDeviceOptions options = {});
    ~TFakeDevice(); // unplugs itself from the link
    TFakeDevice(const TFakeDevice&) = delete;
    TFakeDevice& operator=(const TFakeDevice&) = delete;

    int Handshakes() const { return Handshakes_; }
    int SectorsReceived() const { return SectorsReceived_; }
    bool TransferComplete() const { return TransferComplete_; }
    // Image bytes received, from offset 0x200 on.
    const std::vector<std::uint8_t>& Received() const { return Received_; }
    std::uint8_t Checksum() const { return Checksum_; }
    // Bytes of a sector that reached the device before the acknowledgement
    // that asks for it had reached the tool: the tool did not wait.
    int BytesBeforeAck() const { return BytesBeforeAck_; }

private:
    void OnByte(std::uint8_t byte, std::int64_t atMs);
    void Send(std::string_view bytes, std::int64_t atMs);

    TScriptedLink& Link_;
    TFakeDeviceOptions Options_;
    enum class TState { Idle, Receiving } State_ = TState::Idle;
    std::uint8_t Previous_ = 0;
    int Handshakes_ = 0;
    int SectorsReceived_ = 0;
    bool TransferComplete_ = false;
    std::vector<std::uint8_t> Received_;
    std::uint8_t Checksum_ = 0;
    std::int64_t AckArrivesAtMs_ = 0;
    int BytesBeforeAck_ = 0;
};
