#include "device_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace {

using TTime = TDeviceModel::TTime;

// The contact request, byte by byte: the device watches for its two bytes
// in a row.
constexpr std::uint8_t kRequestFirst = static_cast<std::uint8_t>(wire::kContactRequest[0]);
constexpr std::uint8_t kRequestSecond = static_cast<std::uint8_t>(wire::kContactRequest[1]);
static_assert(wire::kContactRequest.size() == 2);
constexpr int kSectorSize = static_cast<int>(wire::kSectorSize);

// Bits a byte takes on the line: start bit, 8 data bits, stop bit.
constexpr int kBitsPerByte = 10;
// The record of idle bytes is for tests and diagnosis; a simulator left
// running for days next to a tool that keeps knocking must not grow without end.
constexpr std::size_t kIdleBytesCap = std::size_t{1} << 20;
// A trace shows the first sector, every 50th and the last: enough to follow
// a transfer without 489 lines.
constexpr int kTraceEverySector = 50;

TTime::duration ByteTime(int baud)
{
    if (baud <= 0)
        return TTime::duration::zero();
    using namespace std::chrono;
    return duration_cast<TTime::duration>(nanoseconds(seconds(kBitsPerByte)) / baud);
}

std::string SectorName(int sector)
{
    char text[32];
    std::snprintf(text, sizeof text, "sector %03d", sector);
    return text;
}

std::string HexByte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string_view AsText(const std::uint8_t& byte)
{
    return {reinterpret_cast<const char*>(&byte), 1};
}

} // namespace

std::string TraceQuoted(std::string_view bytes)
{
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            text += escaped;
        }
    }
    return text + '"';
}

TDeviceModel::TDeviceModel(TDevSimOptions options, bool trace)
    : Options_(std::move(options)), Trace_(trace), ByteTime_(ByteTime(Options_.PaceBaud))
{
    Report_.Image.assign(wire::kImageSize, wire::kErasedByte);
}

void TDeviceModel::Note(std::string event)
{
    if (Trace_)
        Events_.push_back(std::move(event));
}

std::vector<std::string> TDeviceModel::TakeEvents()
{
    return std::exchange(Events_, {});
}

std::size_t TDeviceModel::InputRoom() const
{
    if (Report_.LineClosed || Output_.size() >= kOutputLimit)
        return 0;
    return kInputLimit - std::min(Input_.size(), kInputLimit);
}

void TDeviceModel::Receive(std::string_view bytes, TTime now)
{
    Receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), now);
}

void TDeviceModel::Receive(std::span<const std::uint8_t> bytes, TTime now)
{
    bytes = bytes.first(std::min(bytes.size(), InputRoom()));
    for (const std::uint8_t byte : bytes) {
        // On a real line a byte is complete one byte time after it began,
        // and it cannot begin before the previous one has ended.
        TTime arrival = now;
        if (ByteTime_ != TTime::duration::zero())
            arrival = std::max(now, LastArrival_) + ByteTime_;
        LastArrival_ = arrival;
        Input_.push_back({arrival, byte});
    }
}

std::size_t TDeviceModel::InFlight(TTime now) const
{
    const auto arrived = std::upper_bound(Input_.begin(), Input_.end(), now,
                                          [](TTime t, const TInByte& b) { return t < b.Arrival; });
    return static_cast<std::size_t>(Input_.end() - arrived);
}

TTime TDeviceModel::NextInputTime() const
{
    if (Input_.empty())
        return TTime::max();
    if (State_ != TState::Transfer)
        return Input_.front().Arrival;
    // In a transfer only the byte that completes a sector is answered (the
    // acknowledgement, the echo, a fault); the bytes before it are counted
    // and stored. So a paced line wakes at that byte, or at the last byte
    // held when the sector is not yet complete, so that what has arrived is
    // counted - not once a byte, which at 9600 baud is a thousand wake-ups a
    // second for every simulated device.
    const auto toSectorEnd = static_cast<std::size_t>(kSectorSize - ImageBytes_ % kSectorSize);
    return Input_[std::min(toSectorEnd, Input_.size()) - 1].Arrival;
}

TTime TDeviceModel::NextOutputTime() const
{
    if (Output_.empty() || OutputBlocked_ || Report_.LineClosed)
        return TTime::max();
    const TOutByte& head = Output_.front();
    if (ByteTime_ == TTime::duration::zero())
        return head.Ready;
    // A byte is handed over once it has been on the line for a byte time.
    return std::max(head.Ready, LastWrite_) + ByteTime_;
}

TTime TDeviceModel::TimeoutAt() const
{
    // Only while nothing received waits to be taken: bytes a front read late
    // (its thread was held up) count before the time-out, never after it.
    if (State_ != TState::Transfer || !Input_.empty() || Report_.LineClosed)
        return TTime::max();
    if (ImageBytes_ % kSectorSize != 0)
        return LastImageByte_ + kByteTimeout + ByteTime_;
    return LastImageByte_ + kSectorTimeout;
}

TTime TDeviceModel::NextEvent() const
{
    return std::min({NextInputTime(), NextOutputTime(), TimeoutAt()});
}

void TDeviceModel::Advance(TTime now, TDeviceLine& line)
{
    // Input and output in the order of their moments on the simulated line, so
    // that a late call changes nothing about what happens in which order.
    for (;;) {
        const TTime in = Input_.empty() ? TTime::max() : Input_.front().Arrival;
        const TTime out = NextOutputTime();
        const TTime first = std::min(in, out);
        if (first == TTime::max() || first > now)
            break;
        if (out <= in) {
            WriteHead(out, line);
        } else {
            const TInByte byte = Input_.front();
            Input_.pop_front();
            TakeByte(byte.Byte, byte.Arrival);
        }
    }
    if (const TTime timeout = TimeoutAt(); timeout <= now) {
        const int sector = wire::kFirstSector + ImageBytes_ / kSectorSize;
        if (ImageBytes_ % kSectorSize != 0) {
            DropTransfer(SectorName(sector) + " stopped after " + std::to_string(ImageBytes_ % kSectorSize) +
                         " of 128 bytes (no byte for " + std::to_string(kByteTimeout.count()) + " ms)");
        } else {
            DropTransfer("no " + SectorName(sector) + " within " + std::to_string(kSectorTimeout.count()) + " ms");
        }
    }
}

void TDeviceModel::WriteHead(TTime due, TDeviceLine& line)
{
    // On an unpaced line the bytes of one answer (a double acknowledgement,
    // noise and its "K") are due at the same moment and go out together, so
    // the tool finds them side by side as it would behind a real UART. A
    // paced line hands over one byte at a time, each at its own moment.
    const bool paced = ByteTime_ != TTime::duration::zero();
    const TTime ready = Output_.front().Ready;
    std::array<std::uint8_t, 256> batch{};
    std::size_t count = 0;
    for (const TOutByte& byte : Output_) {
        const bool sameAnswer = !paced && byte.Ready == ready;
        if (count == batch.size() || (count > 0 && !sameAnswer))
            break;
        batch[count++] = byte.Byte;
    }
    const std::size_t taken = std::min(count, line.Send(std::span(batch.data(), count), due));
    if (taken < count)
        OutputBlocked_ = true;
    bool echoSent = false;
    for (std::size_t i = 0; i < taken; ++i) {
        const TOutByte& head = Output_.front();
        if (head.Kind == TOutKind::Ack)
            AcksWritten_ = std::max(AcksWritten_, head.AckNumber);
        echoSent = echoSent || head.Kind == TOutKind::Echo;
        Output_.pop_front();
    }
    if (taken > 0)
        LastWrite_ = due;
    if (echoSent) {
        Report_.EchoSent = true;
        EndTransfer();
    }
}

void TDeviceModel::Queue(std::string_view bytes, TTime ready, TOutKind kind)
{
    const std::uint64_t ackNumber = kind == TOutKind::Ack ? AcksQueued_ : 0;
    auto at = std::upper_bound(Output_.begin(), Output_.end(), ready,
                               [](TTime t, const TOutByte& b) { return t < b.Ready; });
    for (const char c : bytes) {
        at = Output_.insert(at, TOutByte{ready, static_cast<std::uint8_t>(c), kind, ackNumber});
        ++at;
    }
}

void TDeviceModel::TakeByte(std::uint8_t byte, TTime at)
{
    if (State_ == TState::Transfer) {
        TakeImageByte(byte, at);
        return;
    }
    ++Report_.BytesReceived;
    if (Report_.IdleBytes.size() < kIdleBytesCap)
        Report_.IdleBytes.push_back(byte);

    if (byte == wire::kStartByte && RequestSeen_) {
        State_ = TState::Transfer;
        RequestSeen_ = false;
        PrevWasRequestFirst_ = false;
        ImageBytes_ = 0;
        LastImageByte_ = at;
        AcksWritten_ = AcksQueued_;    // one still unsent from an earlier transfer asks for nothing here
        Report_.BytesBeforeAck = 0;
        ++Report_.TransfersStarted;
        Note("start byte " + TraceQuoted(AsText(byte)) + ": transfer " + std::to_string(Report_.TransfersStarted));
        Report_.TransferStarted = true;
        Report_.TransferComplete = false;
        Report_.EchoSent = false;
        Report_.SectorsReceived = 0;
        Report_.Checksum = 0;
        std::fill(Report_.Image.begin(), Report_.Image.end(), wire::kErasedByte);
        TransferEnded_ = false;
        return;
    }
    if (byte == kRequestSecond && PrevWasRequestFirst_) {
        RequestSeen_ = true;
        ++Report_.HandshakeRequests;
        Note("request " + std::to_string(Report_.HandshakeRequests) + ": " + TraceQuoted(wire::kContactRequest));
        if (!Options_.Silent) {
            ++Report_.HandshakesAnswered;
            // Scheduled, not waited for: the device keeps receiving meanwhile.
            Queue(Options_.Reply, at + Options_.ReplyDelay);
            Note("reply " + TraceQuoted(Options_.Reply) +
                 (Options_.ReplyDelay.count() > 0 ? " in " + std::to_string(Options_.ReplyDelay.count()) + " ms (late)"
                                                  : std::string()));
        } else {
            Note("no reply (silent)");
        }
    }
    PrevWasRequestFirst_ = byte == kRequestFirst;
}

void TDeviceModel::TakeImageByte(std::uint8_t byte, TTime at)
{
    ++Report_.BytesReceived;
    if (AcksWritten_ < AcksQueued_)
        ++Report_.BytesBeforeAck;
    Report_.Image[wire::kFirstOffset + static_cast<std::size_t>(ImageBytes_)] = byte;
    Report_.Checksum = static_cast<std::uint8_t>(Report_.Checksum + byte);
    ++ImageBytes_;
    LastImageByte_ = at;
    if (ImageBytes_ % kSectorSize != 0)
        return;

    const int sector = wire::kFirstSector + ImageBytes_ / kSectorSize - 1;
    ++Report_.SectorsReceived;
    const std::string received = SectorName(sector) + " received (" + std::to_string(Report_.SectorsReceived) +
                                 " of " + std::to_string(wire::kSectorCount) + ")";
    if (sector == wire::kLastSector) {
        State_ = TState::Idle;
        Report_.TransferComplete = true;
        ++Report_.TransfersCompleted;
        Report_.LastCompleteImage = Report_.Image;
    }
    if (sector == Options_.CloseAfterSector) {
        Note(received + ": dropping the line (close-at=" + std::to_string(sector) + ")");
        CloseLine();
    } else if (sector == wire::kLastSector) {
        Note(received + ": checksum " + HexByte(Report_.Checksum));
        if (Options_.Silent || Options_.Echo == TDevSimOptions::TEcho::None) {
            Note(Options_.Silent ? "no echo (silent)" : "no echo (no-echo)");
            EndTransfer();
        } else {
            auto echo = Report_.Checksum;
            if (Options_.Echo == TDevSimOptions::TEcho::Wrong)
                echo = static_cast<std::uint8_t>(echo + 1);
            Queue(AsText(echo), at, TOutKind::Echo);
            Note("echo " + HexByte(echo) +
                 (Options_.Echo == TDevSimOptions::TEcho::Wrong ? " instead of the checksum (wrong-echo)" : ""));
        }
    } else if (sector + 1 == Options_.StopBeforeSector) {
        // The device goes quiet mid-transfer and listens for a new contact.
        Note(received + ": no acknowledgement from here on (stop-at=" + std::to_string(sector + 1) + ")");
        State_ = TState::Idle;
        EndTransfer();
    } else if (!Options_.Silent) {
        // The device answers once the sector is in flash; the wait for the
        // next sector starts from the answer.
        const TTime answer = at + Options_.AckDelay;
        LastImageByte_ = answer;
        const std::string_view ack = Options_.LowerCaseAck ? wire::kSectorAckLowerCase : wire::kSectorAck;
        ++AcksQueued_;
        Queue(Options_.NoiseBeforeAck, answer);
        Queue(ack, answer, TOutKind::Ack);
        ++Report_.AcksSent;
        if (Options_.DoubleAck) {
            Queue(ack, answer, TOutKind::Ack);
            ++Report_.AcksSent;
        }
        if (sector == wire::kFirstSector || sector % kTraceEverySector == 0) {
            std::string answered = Options_.NoiseBeforeAck;
            answered.append(ack);
            if (Options_.DoubleAck)
                answered.append(ack);
            Note(received + ": answering " + TraceQuoted(answered));
        }
    } else if (sector == wire::kFirstSector) {
        Note(received + ": no acknowledgement (silent)");
    }
}

void TDeviceModel::DropTransfer(const std::string& why)
{
    State_ = TState::Idle;
    RequestSeen_ = false;
    PrevWasRequestFirst_ = false;
    ++Report_.TransfersDropped;
    Note(why + ": transfer " + std::to_string(Report_.TransfersStarted) + " given up, waiting for contact");
    EndTransfer();
}

void TDeviceModel::EndTransfer()
{
    if (TransferEnded_)
        return;
    TransferEnded_ = true;
    ++Report_.TransfersEnded;
}

void TDeviceModel::CloseLine()
{
    if (Report_.LineClosed)
        return;
    Input_.clear();
    Output_.clear();
    AcksWritten_ = AcksQueued_;
    OutputBlocked_ = false;
    // A transfer still receiving or still owing its echo ends here.
    if (Report_.TransferStarted)
        EndTransfer();
    State_ = TState::Idle;
    Report_.LineClosed = true;
    Note("line closed");
}

void TDeviceModel::NewPeer()
{
    Input_.clear();
    Output_.clear();
    AcksWritten_ = AcksQueued_;
    OutputBlocked_ = false;
    PrevWasRequestFirst_ = false;
    RequestSeen_ = false;
    if (State_ == TState::Transfer)
        DropTransfer("the tool went away in " + SectorName(wire::kFirstSector + ImageBytes_ / kSectorSize));
}
