#include "net_port.h"

#include <QMetaObject>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "event_loop_wait.h"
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

// What is left of the time until `deadlineMs` on the port's clock.
std::chrono::milliseconds Until(std::int64_t deadlineMs)
{
    return std::chrono::milliseconds(deadlineMs - SteadyClockMs());
}

}  // namespace

class TNetPort::TImpl final : public TQtPort::TEngine, private TWaitBackend {
public:
    TImpl() = default;
    ~TImpl() override { Release(); }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    void SetPortName(const std::string& name) override { PortName_ = name; }
    std::string PortName() const override { return PortName_; }

    void Open() override;
    void Close() override { Release(); }
    bool IsOpen() const override { return State_ == TState::Open && !LostMessage_; }
    void Put(std::string_view bytes) override;
    bool Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) override;
    void DiscardInput() override;
    void RequestCancel() override;
    void ClearCancel() override { Cancelled_.store(false); }
    std::size_t InBuffUsed() const override { return State_ == TState::Closed ? 0 : Stored(); }
    std::size_t OutBuffUsed() const override { return IsOpen() ? PendingDataBytes() : 0; }

private:
    // TWaitBackend, for the link core's wait
    std::int64_t NowMs() override { return SteadyClockMs(); }
    std::optional<std::uint8_t> TakeByte() override;
    void ProcessPendingEvents() override { TEventLoopWait::ProcessPendingEvents(); }
    void WaitForInput(std::int64_t untilMs, bool responsive) override;

    enum class TState { Closed, Connecting, Negotiating, Open };

    void Connect();
    void Negotiate();
    [[noreturn]] void Fail(std::string message);
    void ThrowIfUnusable(bool reading = false) const;
    void Release();

    // Moves bytes from the socket's buffer through the Telnet decoder into
    // the input store, as far as the store has room (`unbounded`: all of
    // them, for the last words of a lost connection).
    void Pump(bool unbounded = false);
    void Handle(const telnet::TEvent& event);
    void OnError(QAbstractSocket::SocketError error);
    void OnClosed();

    // Output: data bytes (escaped on a Telnet port) and Telnet's own bytes.
    void WriteData(std::string_view bytes);
    void WriteControl(std::string_view wire);
    std::size_t PendingDataBytes() const;

    std::size_t Stored() const { return Store_.size() - StoreHead_; }
    void ClearStore()
    {
        Store_.clear();
        StoreHead_ = 0;
    }

    std::string PortName_;
    std::unique_ptr<QTcpSocket> Socket_;
    TState State_ = TState::Closed;
    std::optional<TNetPortName> Name_;  // of the connection open or opening
    bool Telnet_ = false;
    telnet::TDecoder Decoder_;
    telnet::TOptions Options_{{}, {}};
    std::vector<telnet::TEvent> Events_;  // scratch for the decoder

    // The RFC 2217 answers awaited at open: SET-* command and value asked for.
    std::vector<TSetting> Unanswered_;
    std::optional<std::string> NegotiationError_;

    // Set while connecting when the connection attempt failed.
    std::optional<std::string> ConnectError_;
    // Set when the connection went away after the open; every later use
    // reports it until the port is opened anew or closed.
    std::optional<std::string> LostMessage_;

    // The input store: decoded data from Store_[StoreHead_] on.
    std::string Store_;
    std::size_t StoreHead_ = 0;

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

    TEventLoopWait Sleep_;
    std::atomic<bool> Cancelled_{false};
    // Guards Socket_ against being replaced while another thread posts a wake-up to it.
    mutable std::mutex SocketGuard_;
};

void TNetPort::TImpl::Open()
{
    if (IsOpen())
        return;
    // A connection lost earlier is opened anew from scratch.
    Release();

    std::string whyNot;
    Name_ = ParseNetPortName(PortName_, &whyNot);
    if (!Name_)
        throw TLinkError("Invalid network port \"" + PortName_ + "\": " + whyNot);
    Telnet_ = Name_->Kind == TNetPortKind::Rfc2217;

    Connect();
    if (Telnet_)
        Negotiate();
    State_ = TState::Open;
}

void TNetPort::TImpl::Fail(std::string message)
{
    Release();
    throw TLinkError(message);
}

void TNetPort::TImpl::Connect()
{
    auto socket = std::make_unique<QTcpSocket>();
    // Beyond the input store the socket stops reading from the kernel, so
    // the bytes stay there and TCP holds the server back.
    socket->setReadBufferSize(static_cast<qint64>(kInputStoreSize));
    QTcpSocket* const s = socket.get();
    QObject::connect(s, &QTcpSocket::connected, s, [this] { Sleep_.Wake(); });
    QObject::connect(s, &QTcpSocket::readyRead, s, [this] {
        Pump();
        Sleep_.Wake();
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, s, [this](QAbstractSocket::SocketError e) { OnError(e); });
    QObject::connect(s, &QTcpSocket::disconnected, s, [this] { OnClosed(); });
    {
        const std::lock_guard lock(SocketGuard_);
        Socket_ = std::move(socket);
    }
    State_ = TState::Connecting;
    Socket_->connectToHost(QString::fromStdString(Name_->Address.Host), Name_->Address.Port);

    const std::int64_t deadline = NowMs() + kConnectTimeout.count();
    const std::string timedOut = "Cannot connect to " + PortName_ + ": no answer within " +
                                 std::to_string(kConnectTimeout.count() / 1000) + " s";
    while (Socket_->state() != QAbstractSocket::ConnectedState) {
        if (Cancelled_.load()) {
            Release();
            throw TCommandCancelled();
        }
        if (ConnectError_)
            Fail(*ConnectError_);
        if (NowMs() >= deadline)
            Fail(timedOut);
        if (TEventLoopWait::HasEventLoop()) {
            Sleep_.Sleep(*Socket_, Until(deadline), true, Cancelled_);
        } else if (!Socket_->waitForConnected(static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 1)))) {
            // Without an event loop the attempt cannot be sliced: a
            // waitForConnected() that times out abandons it.
            if (!ConnectError_)
                Fail(timedOut);
        }
    }
    Socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    State_ = TState::Negotiating;
}

void TNetPort::TImpl::Negotiate()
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
    const std::int64_t deadline = NowMs() + kNegotiationTimeout.count();
    const std::string within = " within " + std::to_string(kNegotiationTimeout.count() / 1000) + " s";
    bool settingsSent = false;
    for (;;) {
        Pump();
        if (Cancelled_.load()) {
            Release();
            throw TCommandCancelled();
        }
        if (NegotiationError_)
            Fail(*NegotiationError_);
        if (LostMessage_)
            Fail("Cannot connect to " + PortName_ + ": the server closed the connection during the RFC 2217 negotiation");
        if (Options_.Local(kOptComPort) == TOptions::TState::Refused)
            Fail(PortName_ + ": the server refused RFC 2217 (COM-PORT-OPTION)" + useRaw);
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
        if (NowMs() >= deadline) {
            if (!settingsSent)
                Fail(PortName_ + ": the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION)" + within +
                     useRaw);
            Fail(PortName_ + ": the server did not confirm " +
                 DescribeSetting(Unanswered_.front().Command, Unanswered_.front().Value) + within);
        }
        Sleep_.Sleep(*Socket_, Until(deadline), true, Cancelled_);
    }
    // Like the local port: on, but a line without modem control (a pty behind
    // the server) has none to switch, and servers then leave these unanswered.
    WriteControl(ComPortCommand(kSetControl, std::string(1, static_cast<char>(kControlDtrOn))) +
                 ComPortCommand(kSetControl, std::string(1, static_cast<char>(kControlRtsOn))));
    Socket_->flush();
}

void TNetPort::TImpl::Release()
{
    std::unique_ptr<QTcpSocket> old;
    {
        const std::lock_guard lock(SocketGuard_);
        old = std::move(Socket_);
    }
    if (old) {
        // No more calls into this object from the socket's signals; queued
        // output is dropped, not sent.
        QObject::disconnect(old.get(), nullptr, nullptr, nullptr);
        old->abort();
    }
    old.reset();
    State_ = TState::Closed;
    Name_.reset();
    Telnet_ = false;
    Decoder_ = {};
    Options_ = telnet::TOptions({}, {});
    Unanswered_.clear();
    NegotiationError_.reset();
    ConnectError_.reset();
    LostMessage_.reset();
    ClearStore();
    WireWritten_ = 0;
    NonData_.clear();
    NonDataPending_ = 0;
}

void TNetPort::TImpl::OnError(QAbstractSocket::SocketError error)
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
            ConnectError_ = "Cannot connect to " + PortName_ + ": host " + Name_->Address.Host + " cannot be resolved";
        else if (error == QAbstractSocket::ConnectionRefusedError)
            ConnectError_ = "Cannot connect to " + PortName_ + ": connection refused";
        else
            ConnectError_ = "Cannot connect to " + PortName_ + ": " + Socket_->errorString().toStdString();
        Sleep_.Wake();
        return;
    case TState::Negotiating:
    case TState::Open:
        if (error == QAbstractSocket::RemoteHostClosedError)
            OnClosed();
        else if (!LostMessage_) {
            Pump(true);
            LostMessage_ = "Serial port lost: the connection to " + Name_->Address.ToString() + " failed (" +
                           Socket_->errorString().toStdString() + ")";
            Sleep_.Wake();
        }
        return;
    }
}

void TNetPort::TImpl::OnClosed()
{
    if (LostMessage_ || (State_ != TState::Negotiating && State_ != TState::Open))
        return;
    // What the server sent before it closed still counts (often the
    // device's checksum echo).
    Pump(true);
    // A closed connection is a lost port: the local port's error and wording.
    LostMessage_ = "Serial port lost: the connection to " + Name_->Address.ToString() + " was closed";
    Sleep_.Wake();
}

void TNetPort::TImpl::Pump(bool unbounded)
{
    if (!Socket_)
        return;
    std::array<char, 4096> buffer{};
    for (;;) {
        const qint64 available = Socket_->bytesAvailable();
        const std::size_t room = unbounded ? buffer.size() : kInputStoreSize - std::min(Stored(), kInputStoreSize);
        if (available <= 0 || room == 0)
            return;
        const qint64 want = std::min<qint64>({available, static_cast<qint64>(room), static_cast<qint64>(buffer.size())});
        const qint64 got = Socket_->read(buffer.data(), want);
        if (got <= 0)
            return;
        // Keeps the store from growing at its front: taken bytes go once
        // they are the larger part.
        if (StoreHead_ > 0 && StoreHead_ >= Stored()) {
            Store_.erase(0, StoreHead_);
            StoreHead_ = 0;
        }
        const std::string_view wire(buffer.data(), static_cast<std::size_t>(got));
        if (!Telnet_) {
            Store_ += wire;
            continue;
        }
        // Each wire byte gives at most one data byte, so the store keeps to
        // its size.
        Events_.clear();
        Decoder_.Feed(wire, Store_, Events_);
        for (const telnet::TEvent& event : Events_)
            Handle(event);
    }
}

void TNetPort::TImpl::Handle(const telnet::TEvent& event)
{
    using namespace telnet;
    switch (event.Kind) {
    case TEvent::TKind::Command:  // NOP, GA, BREAK, ...: nothing for a serial line
        return;
    case TEvent::TKind::Negotiation:
        if (const std::string answer = Options_.Receive(event.Verb, event.Option); !answer.empty())
            WriteControl(answer);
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
        NegotiationError_ = PortName_ + ": the server refused " + DescribeSetting(command, awaited->Value) +
                            " (it set " + DescribeSetting(command, value) + ")";
    }
    Unanswered_.erase(awaited);
}

void TNetPort::TImpl::WriteData(std::string_view bytes)
{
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

void TNetPort::TImpl::WriteControl(std::string_view wire)
{
    if (wire.empty() || !Socket_)
        return;
    NonData_.push_back({WireWritten_, WireWritten_ + wire.size()});
    NonDataPending_ += wire.size();
    Socket_->write(wire.data(), static_cast<qint64>(wire.size()));
    WireWritten_ += wire.size();
}

std::size_t TNetPort::TImpl::PendingDataBytes() const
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

void TNetPort::TImpl::ThrowIfUnusable(bool reading) const
{
    if (Cancelled_.load())
        throw TCommandCancelled();
    if (reading && Stored() > 0)
        return;
    if (LostMessage_)
        throw TPortLost(*LostMessage_);
    if (State_ != TState::Open)
        throw TLinkError(kNotOpen);
}

void TNetPort::TImpl::Put(std::string_view bytes)
{
    ThrowIfUnusable();
    if (bytes.empty())
        return;
    if (PendingDataBytes() + bytes.size() > kOutSize)
        throw TLinkError(kOutputFull);
    // No flush here: a system call per byte would dominate a transfer. The
    // next wait hands the whole sector to the OS at once, one TCP segment.
    WriteData(bytes);
}

std::optional<std::uint8_t> TNetPort::TImpl::TakeByte()
{
    if (Stored() == 0 && IsOpen())
        Pump();
    if (Stored() == 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(Store_[StoreHead_++]);
}

void TNetPort::TImpl::WaitForInput(std::int64_t untilMs, bool responsive)
{
    ThrowIfUnusable();
    Pump();
    if (Stored() > 0)
        return;
    Sleep_.Sleep(*Socket_, Until(untilMs), responsive, Cancelled_);
    ThrowIfUnusable(true);
}

bool TNetPort::TImpl::Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase)
{
    ThrowIfUnusable(true);
    // Hand what the puts have queued to the OS now, so a sector leaves at once
    // rather than whenever the event loop next gets to it.
    if (IsOpen() && Socket_->bytesToWrite() > 0) {
        Socket_->flush();
        ThrowIfUnusable(true);
    }
    return RunWaitForString(*this, pattern, timeoutTicks, responsive, ignoreCase);
}

void TNetPort::TImpl::DiscardInput()
{
    // What the kernel has received counts as arrived: it is read (a bounded
    // number of rounds, in case the device never stops talking) and dropped
    // with the rest. Telnet commands among it are still answered. A
    // connection found closed here is reported by the next put or wait.
    constexpr int kRounds = 64;
    for (int round = 0; round < kRounds && IsOpen(); ++round) {
        Pump(true);
        ClearStore();
        if (!IsOpen() || !Socket_->waitForReadyRead(0))
            break;
    }
    ClearStore();
}

void TNetPort::TImpl::RequestCancel()
{
    Cancelled_.store(true);
    const std::lock_guard lock(SocketGuard_);
    if (Socket_) {
        // Runs on the port's thread; a loop found there is the running wait's.
        QMetaObject::invokeMethod(Socket_.get(), [this] { Sleep_.Wake(); }, Qt::QueuedConnection);
    }
}

TNetPort::TNetPort() : TQtPort(std::make_unique<TImpl>()) {}
