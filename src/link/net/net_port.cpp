// The network's kind of port on QTcpSocket: connecting, the RFC 2217
// negotiation, the Telnet framing of the data, and the output's accounting
// in data bytes. The rest of the port is the engine's.
#include "net_port.h"

#include <QTimer>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "link_core.h"
#include "net_address.h"
#include "telnet_codec.h"

namespace {

// What an RFC 2217 open sets, in the order sent; each answer is checked.
struct TSetting {
    std::uint8_t Command;
    std::string Value;
};

std::vector<TSetting> LineSettings()
{
    return {
        {telnet::kSetBaudRate, telnet::BaudRateValue(TNetPort::kBaud)},
        {telnet::kSetDataSize, std::string(1, '\x08')},
        {telnet::kSetParity, std::string(1, static_cast<char>(telnet::kParityNone))},
        {telnet::kSetStopSize, std::string(1, static_cast<char>(telnet::kStopBitsOne))},
        {telnet::kSetControl, std::string(1, static_cast<char>(telnet::kControlNoFlowControl))},
    };
}

// A limit in words: "5 s", "200 ms".
std::string InWords(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

class TNetKind final : public TPortKind {
public:
    explicit TNetKind(TNetTimeouts timeouts) : Timeouts_(timeouts) {}
    ~TNetKind() override { Close(); }
    TNetKind(const TNetKind&) = delete;
    TNetKind& operator=(const TNetKind&) = delete;

    void Open(const std::string& name, TPortEvents& events) override;
    void Close() override;
    void Write(std::string_view data) override;
    std::size_t Unsent() const override { return State_ == TState::Open ? PendingDataBytes() : 0; }
    void Flush() override
    {
        if (Socket_)
            Socket_->flush();
    }
    std::size_t Read(std::string& store, std::size_t max) override;
    void BlockForInput(std::chrono::milliseconds timeout) override
    {
        if (Socket_ && State_ == TState::Open)
            Socket_->waitForReadyRead(static_cast<int>(timeout.count()));
    }
    void DropInput() override;

private:
    enum class TState { Closed, Connecting, Negotiating, Open };

    void Connect();
    void Negotiate();
    [[noreturn]] void Fail(TLinkErrorKind kind, const std::string& message);

    // Moves wire bytes from the socket through the Telnet decoder into
    // `data`, at most `max` wire bytes (each gives at most one data byte).
    std::size_t Decode(std::string& data, std::size_t max);
    void Handle(const telnet::TEvent& event);
    void OnReadyRead();
    void OnError(QAbstractSocket::SocketError error);
    void OnClosed();
    void OnStalled();

    // Output: data bytes (escaped on a Telnet port) and Telnet's own bytes.
    void WriteControl(std::string_view wire);
    std::size_t PendingDataBytes() const;
    std::uint64_t WireTaken() const { return WireWritten_ - static_cast<std::uint64_t>(Socket_->bytesToWrite()); }

    const TNetTimeouts Timeouts_;
    TPortEvents* Events_ = nullptr;
    std::string PortName_;
    std::unique_ptr<QTcpSocket> Socket_;
    TState State_ = TState::Closed;
    std::optional<TNetPortName> Name_;
    bool Telnet_ = false;
    telnet::TDecoder Decoder_;
    telnet::TOptions Options_{{}, {}};
    std::vector<telnet::TEvent> Scratch_;  // scratch for the decoder

    // Data that came while the port was opening, handed over first.
    std::string Early_;

    // The RFC 2217 answers awaited at open: SET-* command and value asked for.
    std::vector<TSetting> Unanswered_;
    std::optional<std::pair<TLinkErrorKind, std::string>> NegotiationError_;
    bool ClosedWhileOpening_ = false;
    // Set while connecting when the connection attempt failed.
    std::optional<std::pair<TLinkErrorKind, std::string>> ConnectError_;
    bool Lost_ = false;

    // Output accounting. Wire offsets (counted from the open) of the bytes
    // written that are not data: the first IAC of each doubled 0xFF, and
    // Telnet's own commands. Together with the socket's bytesToWrite() they
    // tell how many data bytes the OS has not yet taken.
    std::uint64_t WireWritten_ = 0;
    struct TRange {
        std::uint64_t Begin;
        std::uint64_t End;
    };
    mutable std::deque<TRange> NonData_;
    mutable std::uint64_t NonDataPending_ = 0;

    // Runs while Telnet's answers find their bound full; when it fires and
    // the server has taken nothing since, the server does not read.
    std::unique_ptr<QTimer> Stall_;
    std::uint64_t TakenAtStall_ = 0;
};

void TNetKind::Open(const std::string& name, TPortEvents& events)
{
    Events_ = &events;
    PortName_ = name;
    std::string whyNot;
    Name_ = ParseNetPortName(PortName_, &whyNot);
    if (!Name_)
        throw TLinkError(TLinkErrorKind::BadName, "Invalid network port \"" + PortName_ + "\": " + whyNot);
    Telnet_ = Name_->Kind == TNetPortKind::Rfc2217;

    Connect();
    if (Telnet_)
        Negotiate();
    State_ = TState::Open;
}

void TNetKind::Fail(TLinkErrorKind kind, const std::string& message)
{
    Close();
    throw TLinkError(kind, message);
}

void TNetKind::Connect()
{
    Socket_ = std::make_unique<QTcpSocket>();
    // Beyond the input store the socket stops reading from the kernel, so
    // the bytes stay there and TCP holds the server back.
    Socket_->setReadBufferSize(static_cast<qint64>(TPortEngine::kInputStoreSize));
    QTcpSocket* const s = Socket_.get();
    QObject::connect(s, &QTcpSocket::connected, s, [this] { Events_->Wake(); });
    QObject::connect(s, &QTcpSocket::readyRead, s, [this] { OnReadyRead(); });
    QObject::connect(s, &QTcpSocket::errorOccurred, s, [this](QAbstractSocket::SocketError e) { OnError(e); });
    QObject::connect(s, &QTcpSocket::disconnected, s, [this] { OnClosed(); });
    Stall_ = std::make_unique<QTimer>();
    Stall_->setSingleShot(true);
    QObject::connect(Stall_.get(), &QTimer::timeout, Stall_.get(), [this] { OnStalled(); });

    State_ = TState::Connecting;
    Socket_->connectToHost(QString::fromStdString(Name_->Address.Host), Name_->Address.Port);

    const std::int64_t deadline = SteadyClockMs() + Timeouts_.Connect.count();
    const std::string timedOut = "Cannot connect to " + PortName_ + ": no answer within " + InWords(Timeouts_.Connect);
    while (Socket_->state() != QAbstractSocket::ConnectedState) {
        try {
            Events_->ThrowIfCancelled();
        } catch (...) {
            Close();
            throw;
        }
        if (ConnectError_)
            Fail(ConnectError_->first, ConnectError_->second);
        if (SteadyClockMs() >= deadline)
            Fail(TLinkErrorKind::Unreachable, timedOut);
        if (TEventLoopWait::HasEventLoop()) {
            try {
                Events_->SleepUntil(deadline);
            } catch (...) {
                Close();
                throw;
            }
        } else if (!Socket_->waitForConnected(
                       static_cast<int>(std::max<std::int64_t>(deadline - SteadyClockMs(), 1)))) {
            // Without an event loop the attempt cannot be sliced: a
            // waitForConnected() that times out abandons it.
            if (!ConnectError_)
                Fail(TLinkErrorKind::Unreachable, timedOut);
        }
    }
    Socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    State_ = TState::Negotiating;
}

void TNetKind::Negotiate()
{
    using namespace telnet;
    Options_ = TOptions({kOptBinary, kOptSuppressGoAhead, kOptComPort}, {kOptBinary, kOptSuppressGoAhead});
    std::string offer = Options_.RequestLocal(kOptComPort);
    offer += Options_.RequestLocal(kOptBinary);
    offer += Options_.RequestRemote(kOptBinary);
    offer += Options_.RequestLocal(kOptSuppressGoAhead);
    offer += Options_.RequestRemote(kOptSuppressGoAhead);
    WriteControl(offer);
    Socket_->flush();

    const std::string useRaw = "; if it is a raw TCP port, use socket://" + Name_->Address.ToString();
    const std::int64_t deadline = SteadyClockMs() + Timeouts_.Negotiation.count();
    const std::string within = " within " + InWords(Timeouts_.Negotiation);
    bool settingsSent = false;
    for (;;) {
        Decode(Early_, TPortEngine::kInputStoreSize - std::min(Early_.size(), TPortEngine::kInputStoreSize));
        if (NegotiationError_)
            Fail(NegotiationError_->first, NegotiationError_->second);
        if (ClosedWhileOpening_)
            Fail(TLinkErrorKind::Refused, "Cannot connect to " + PortName_ +
                                              ": the server closed the connection during the RFC 2217 negotiation");
        if (Options_.Local(kOptComPort) == TOptions::TState::Refused)
            Fail(TLinkErrorKind::Refused, PortName_ + ": the server refused RFC 2217 (COM-PORT-OPTION)" + useRaw);
        if (Options_.Local(kOptComPort) == TOptions::TState::On && !settingsSent) {
            Unanswered_ = LineSettings();
            std::string commands;
            for (const TSetting& setting : Unanswered_)
                commands += ComPortCommand(setting.Command, setting.Value);
            WriteControl(commands);
            Socket_->flush();
            settingsSent = true;
        }
        if (settingsSent && Unanswered_.empty())
            break;
        if (SteadyClockMs() >= deadline) {
            if (!settingsSent)
                Fail(TLinkErrorKind::NotConfirmed, PortName_ +
                                                       ": the server did not answer the RFC 2217 negotiation "
                                                       "(COM-PORT-OPTION)" +
                                                       within + useRaw);
            Fail(TLinkErrorKind::NotConfirmed,
                 PortName_ + ": the server did not confirm " +
                     DescribeSetting(Unanswered_.front().Command, Unanswered_.front().Value) + within);
        }
        try {
            Events_->SleepUntil(deadline);
        } catch (...) {
            Close();
            throw;
        }
    }
    // Like the local port: on, but a line without modem control (a pty behind
    // the server) has none to switch, and servers then leave these unanswered.
    WriteControl(ComPortCommand(kSetControl, std::string(1, static_cast<char>(kControlDtrOn))) +
                 ComPortCommand(kSetControl, std::string(1, static_cast<char>(kControlRtsOn))));
    Socket_->flush();
}

void TNetKind::Close()
{
    if (Socket_) {
        // No more calls into this object from the socket's signals; queued
        // output is dropped, not sent.
        QObject::disconnect(Socket_.get(), nullptr, nullptr, nullptr);
        Socket_->abort();
    }
    Socket_.reset();
    Stall_.reset();
    State_ = TState::Closed;
}

void TNetKind::OnReadyRead()
{
    if (State_ == TState::Open) {
        Events_->Received();
        return;
    }
    // While opening, the negotiation's answers are looked at by the open's
    // loop, which this wakes.
    Events_->Wake();
}

void TNetKind::OnError(QAbstractSocket::SocketError error)
{
    // A timed-out waitForReadyRead() reports itself as an error; the
    // connection is fine.
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    switch (State_) {
    case TState::Closed:
        return;
    case TState::Connecting:
        if (ConnectError_)
            return;
        if (error == QAbstractSocket::HostNotFoundError)
            ConnectError_.emplace(TLinkErrorKind::Unreachable,
                                  "Cannot connect to " + PortName_ + ": host " + Name_->Address.Host + " cannot be resolved");
        else if (error == QAbstractSocket::ConnectionRefusedError)
            ConnectError_.emplace(TLinkErrorKind::Refused, "Cannot connect to " + PortName_ + ": connection refused");
        else
            ConnectError_.emplace(TLinkErrorKind::Unreachable,
                                  "Cannot connect to " + PortName_ + ": " + Socket_->errorString().toStdString());
        Events_->Wake();
        return;
    case TState::Negotiating:
    case TState::Open:
        if (error == QAbstractSocket::RemoteHostClosedError) {
            OnClosed();
        } else if (State_ == TState::Negotiating) {
            ClosedWhileOpening_ = true;
            Events_->Wake();
        } else if (!Lost_) {
            Lost_ = true;
            Events_->Lost("Serial port lost: the connection to " + Name_->Address.ToString() + " failed (" +
                          Socket_->errorString().toStdString() + ")");
        }
        return;
    }
}

void TNetKind::OnClosed()
{
    if (State_ == TState::Negotiating) {
        ClosedWhileOpening_ = true;
        Events_->Wake();
        return;
    }
    if (State_ != TState::Open || Lost_)
        return;
    // A closed connection is a lost port: the local port's error and wording.
    // The engine takes what the server sent before it closed first.
    Lost_ = true;
    Events_->Lost("Serial port lost: the connection to " + Name_->Address.ToString() + " was closed");
}

void TNetKind::OnStalled()
{
    if (!Socket_ || State_ != TState::Open || Lost_)
        return;
    if (NonDataPending_ == 0 || WireTaken() != TakenAtStall_) {
        // It has read meanwhile; the bound is watched again when it fills.
        return;
    }
    Lost_ = true;
    Events_->Lost("Serial port lost: the connection to " + Name_->Address.ToString() +
                  " failed (the server does not read)");
}

std::size_t TNetKind::Read(std::string& store, std::size_t max)
{
    std::size_t moved = std::min(Early_.size(), max);
    store.append(Early_, 0, moved);
    Early_.erase(0, moved);
    while (moved < max) {
        const std::size_t got = Decode(store, max - moved);
        if (got == 0)
            break;
        moved += got;
    }
    return moved;
}

std::size_t TNetKind::Decode(std::string& data, std::size_t max)
{
    if (!Socket_)
        return 0;
    const std::size_t before = data.size();
    std::array<char, 4096> buffer{};
    while (data.size() - before < max) {
        const qint64 available = Socket_->bytesAvailable();
        if (available <= 0)
            break;
        const std::size_t room = max - (data.size() - before);
        const qint64 want =
            std::min<qint64>({available, static_cast<qint64>(room), static_cast<qint64>(buffer.size())});
        const qint64 got = Socket_->read(buffer.data(), want);
        if (got <= 0)
            break;
        const std::string_view wire(buffer.data(), static_cast<std::size_t>(got));
        if (!Telnet_) {
            data += wire;
            continue;
        }
        Scratch_.clear();
        Decoder_.Feed(wire, data, Scratch_);
        for (const telnet::TEvent& event : Scratch_)
            Handle(event);
    }
    return data.size() - before;
}

void TNetKind::Handle(const telnet::TEvent& event)
{
    using namespace telnet;
    switch (event.Kind) {
    case TEvent::TKind::Command:  // NOP, GA, BREAK, ...: nothing for a serial line
        return;
    case TEvent::TKind::Negotiation:
        WriteControl(Options_.Receive(event.Verb, event.Option));
        return;
    case TEvent::TKind::SubNegotiation:
        break;
    }
    // Only the answers to our settings matter; notices of line and modem
    // state, flow control requests and whatever else the server says are
    // dropped.
    if (event.Option != kOptComPort || event.Payload.empty() || Unanswered_.empty())
        return;
    const auto answer = static_cast<std::uint8_t>(event.Payload.front());
    if (answer < kServerAnswer)
        return;
    const std::uint8_t command = answer - kServerAnswer;
    const auto awaited = std::find_if(Unanswered_.begin(), Unanswered_.end(),
                                      [command](const TSetting& s) { return s.Command == command; });
    if (awaited == Unanswered_.end())
        return;
    const std::string_view value = std::string_view(event.Payload).substr(1);
    if (value != awaited->Value && !NegotiationError_) {
        NegotiationError_.emplace(TLinkErrorKind::NotConfirmed,
                                  PortName_ + ": the server refused " + DescribeSetting(command, awaited->Value) +
                                      " (it set " + DescribeSetting(command, value) + ")");
    }
    Unanswered_.erase(awaited);
}

void TNetKind::Write(std::string_view bytes)
{
    if (!Socket_)
        return;
    if (!Telnet_) {
        Socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
        WireWritten_ += bytes.size();
        return;
    }
    std::string wire;
    wire.reserve(bytes.size() + 16);
    for (const char c : bytes) {
        if (static_cast<std::uint8_t>(c) == telnet::kIac) {
            const std::uint64_t at = WireWritten_ + wire.size();
            NonData_.push_back({at, at + 1});
            ++NonDataPending_;
            wire += c;
        }
        wire += c;
    }
    Socket_->write(wire.data(), static_cast<qint64>(wire.size()));
    WireWritten_ += wire.size();
}

void TNetKind::WriteControl(std::string_view wire)
{
    if (wire.empty() || !Socket_)
        return;
    (void)PendingDataBytes();  // drops the ranges the OS has taken
    if (NonDataPending_ + wire.size() > TNetPort::kControlLimit) {
        // The server has not taken our earlier answers: this one is not
        // kept. Whether it reads at all shows by the time the timer fires.
        if (!Stall_->isActive()) {
            TakenAtStall_ = WireTaken();
            Stall_->start(static_cast<int>(Timeouts_.NotReading.count()));
        }
        return;
    }
    NonData_.push_back({WireWritten_, WireWritten_ + wire.size()});
    NonDataPending_ += wire.size();
    Socket_->write(wire.data(), static_cast<qint64>(wire.size()));
    WireWritten_ += wire.size();
}

std::size_t TNetKind::PendingDataBytes() const
{
    if (!Socket_)
        return 0;
    const auto unsent = static_cast<std::uint64_t>(Socket_->bytesToWrite());
    const std::uint64_t taken = WireWritten_ - unsent;
    while (!NonData_.empty() && NonData_.front().End <= taken) {
        NonDataPending_ -= NonData_.front().End - NonData_.front().Begin;
        NonData_.pop_front();
    }
    std::uint64_t nonData = NonDataPending_;
    if (!NonData_.empty() && NonData_.front().Begin < taken)
        nonData -= taken - NonData_.front().Begin;
    return static_cast<std::size_t>(unsent - nonData);
}

void TNetKind::DropInput()
{
    // What the kernel has received counts as arrived: it is read (a bounded
    // number of rounds, in case the device never stops talking) and dropped.
    // Telnet commands among it are still answered. A connection found closed
    // here is reported by the next put or wait.
    constexpr int kRounds = 64;
    std::string dropped;
    Early_.clear();
    for (int round = 0; round < kRounds && Socket_ && State_ == TState::Open && !Lost_; ++round) {
        dropped.clear();
        Decode(dropped, TPortEngine::kInputStoreSize);
        if (Socket_->bytesAvailable() > 0)
            continue;
        if (!Socket_->waitForReadyRead(0))
            break;
    }
}

}  // namespace

TNetPort::TNetPort(TNetTimeouts timeouts)
    : TPortEngine([timeouts](const std::string&) { return MakeKind(timeouts); })
{
}

std::unique_ptr<TPortKind> TNetPort::MakeKind(TNetTimeouts timeouts)
{
    return std::make_unique<TNetKind>(timeouts);
}
