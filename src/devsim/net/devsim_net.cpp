#include "devsim_net.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_address.h"
#include "telnet_codec.h"
#include "unique_fd.h"
#include "wake_pipe.h"

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

// What waits unsent for the client: the device's data up to the output
// queue's 4096 bytes (a doubled 0xFF counts twice), and the answers to the
// client's own requests up to a few KiB on top. Reads are small enough that
// their answers cannot overrun the control bound by much: a Telnet request
// is answered with at most a few times its own length.
constexpr std::size_t kDataBound = 4096;
constexpr std::size_t kControlBound = kDataBound + 2048;
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kReadsPerWake = 32;
constexpr int kSocketSendBuffer = 16 * 1024;
// A client that leaves what waits for it at the bound for longer than the
// tool's longest wait for an acknowledgement does not read: it is dropped.
constexpr std::chrono::milliseconds kStallLimit{50 * 55};
constexpr std::string_view kServerSignature = "vessaro-devsim";

// Takes everything and keeps nothing: the line while nobody is connected.
class TDiscardLine final : public TDeviceLine {
public:
    std::size_t Send(std::span<const std::uint8_t> bytes, TTime) override { return bytes.size(); }
};

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

THostPort ListenAddressOf(std::string_view text)
{
    std::string whyNot;
    const bool portOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    const std::string full = portOnly ? std::string(TDevSimNetServer::kDefaultHost) + ":" + std::string(text)
                                      : std::string(text);
    std::optional<THostPort> address = ParseHostPort(full, true, &whyNot);
    if (!address)
        throw std::invalid_argument("Invalid listening address \"" + std::string(text) + "\": " + whyNot);
    return *address;
}

TUniqueFd Listen(const THostPort& address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.Port);
    if (const int rc = ::getaddrinfo(address.Host.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw std::invalid_argument("Cannot listen on " + address.ToString() + ": " + ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    TUniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
    if (!fd)
        ThrowErrno("socket");
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.Get(), found->ai_addr, found->ai_addrlen) < 0)
        throw std::system_error(errno, std::generic_category(), "bind " + address.ToString());
    if (::listen(fd.Get(), 4) < 0)
        ThrowErrno("listen");
    return fd;
}

std::uint16_t BoundPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0)
        ThrowErrno("getsockname");
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

// Writes as much of `pending` as the descriptor takes now; false when the
// other end is gone.
bool WriteSome(int fd, std::string& pending, bool socket)
{
    while (!pending.empty()) {
        const ssize_t written = socket ? ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL)
                                       : ::write(fd, pending.data(), pending.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (written <= 0)
            return false;
        pending.erase(0, static_cast<std::size_t>(written));
    }
    return true;
}

enum class TReadResult { Data, Nothing, Closed };

TReadResult ReadSome(int fd, std::size_t most, std::string& into)
{
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), std::min(most, buffer.size()));
    if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
        return TReadResult::Data;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return TReadResult::Nothing;
    return TReadResult::Closed;   // end of file, a reset, or EIO from a pty whose device is gone
}

}  // namespace

class TDevSimNetServer::TImpl {
public:
    TImpl(std::string_view listenAddress, TDevSimNetMode mode, TDevSimOptions options, TDevSimEventSink onEvent);
    ~TImpl();
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    std::uint16_t Port() const { return Port_; }
    std::string Address() const { return THostPort{Host_, Port_}.ToString(); }
    TDevSimNetMode Mode() const { return Mode_; }
    TDeviceSimulator& Simulator() { return Sim_; }
    TDevSimLineSettings LineSettings() const
    {
        const std::lock_guard lock(Mutex_);
        return Settings_;
    }
    int ConnectionsServed() const
    {
        const std::lock_guard lock(Mutex_);
        return Served_;
    }
    void CloseConnection();

private:
    // The device's answers go into what waits for the client, up to the data
    // bound; beyond it the device holds them, and takes no more input once it
    // holds its own limit.
    class TClientLine final : public TDeviceLine {
    public:
        explicit TClientLine(TImpl& server) : Server_(server) {}
        std::size_t Send(std::span<const std::uint8_t> bytes, TTime) override;

    private:
        TImpl& Server_;
    };

    void Run();
    void Wake() const { Wake_.Wake(); }
    void Accept();
    void DropClient(const std::string& why);
    void FromClient(std::string_view wire, std::string& data);
    void Handle(const telnet::TEvent& event);
    void Answer(std::string bytes);
    std::string AnswerComPort(std::uint8_t command, std::string_view value);
    void NoteFull(TTime now);

    const TDevSimNetMode Mode_;
    TWakePipe Wake_;
    std::atomic<std::size_t> Pending_{0};   // ToClient_.size(), for other threads
    TDeviceSimulator Sim_;                   // served here, on this thread: no pty between
    std::string Host_;
    std::uint16_t Port_ = 0;
    TUniqueFd Listener_;

    // Serving thread only.
    TUniqueFd Client_;
    std::string ToClient_;
    std::optional<TTime> FullSince_;         // what waits for the client has been at its bound since
    bool LineGone_ = false;                  // the device closed its line
    bool SendFailed_ = false;                // a write to the client failed (it is gone)
    telnet::TDecoder Decoder_;
    telnet::TOptions Options_{{}, {}};
    std::vector<telnet::TEvent> Events_;
    TDevSimEventSink Trace_;

    mutable std::mutex Mutex_;
    std::condition_variable Changed_;
    TDevSimLineSettings Settings_;
    int Served_ = 0;
    bool StopRequested_ = false;
    bool CloseRequested_ = false;

    std::thread Thread_;  // last: starts when everything above is ready
};

std::size_t TDevSimNetServer::TImpl::TClientLine::Send(std::span<const std::uint8_t> bytes, TTime)
{
    std::string& out = Server_.ToClient_;
    if (!Server_.Client_ || out.size() >= kDataBound)
        return 0;
    const std::size_t taken = std::min(bytes.size(), kDataBound - out.size());
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), taken);
    if (Server_.Mode_ == TDevSimNetMode::Rfc2217)
        telnet::Escape(data, out);
    else
        out.append(data);
    // Straight on into the socket: what waits here is only what it refused,
    // so a device held back by the bound means a client that does not read.
    if (!WriteSome(Server_.Client_.Get(), out, true))
        Server_.SendFailed_ = true;
    return taken;
}

TDevSimNetServer::TImpl::TImpl(std::string_view listenAddress, TDevSimNetMode mode, TDevSimOptions options,
                               TDevSimEventSink onEvent)
    : Mode_(mode),
      Sim_(TDeviceSimulator::TServedBy{[this] { Wake(); }, [this] { return Pending_.load() == 0; }},
           std::move(options), onEvent),
      Trace_(std::move(onEvent))
{
    const THostPort address = ListenAddressOf(listenAddress);
    Listener_ = Listen(address);
    Host_ = address.Host;
    Port_ = BoundPort(Listener_.Get());
    Thread_ = std::thread([this] { Run(); });
}

TDevSimNetServer::TImpl::~TImpl()
{
    {
        const std::lock_guard lock(Mutex_);
        StopRequested_ = true;
    }
    Wake();
    Thread_.join();
}

void TDevSimNetServer::TImpl::CloseConnection()
{
    std::unique_lock lock(Mutex_);
    CloseRequested_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    // Returns once the serving thread has closed it, so the caller can rely
    // on the connection being gone.
    Changed_.wait(lock, [this] { return !CloseRequested_ || StopRequested_; });
}

void TDevSimNetServer::TImpl::Run()
{
    for (;;) {
        // What the device wants next, and whether it takes input now.
        TTime next = TTime::max();
        std::size_t room = 0;
        Sim_.Drive([&](TDeviceModel& model) {
            next = model.NextEvent();
            room = model.InputRoom();
        });
        if (FullSince_)
            next = std::min(next, *FullSince_ + kStallLimit);

        std::array<pollfd, 3> fds{};
        fds[0] = {Wake_.ReadFd(), POLLIN, 0};
        fds[1] = {Listener_.Get(), POLLIN, 0};
        nfds_t count = 2;
        if (Client_) {
            // A client that does not read what it is sent is not read either:
            // its requests wait in its own socket, not here.
            const bool read = room > 0 && ToClient_.size() < kControlBound;
            fds[2] = {Client_.Get(), static_cast<short>((read ? POLLIN : 0) | (ToClient_.empty() ? 0 : POLLOUT)), 0};
            count = 3;
        }
        int timeout = -1;
        if (next != TTime::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - TClock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        if (::poll(fds.data(), count, timeout) < 0) {
            if (errno == EINTR)
                continue;
            // Only a fault of ours (a broken descriptor set) gets here; the
            // thread ends the program rather than spin.
            ThrowErrno("poll");
        }
        const TTime now = TClock::now();

        if (fds[0].revents != 0) {
            Wake_.Drain();
            bool close = false;
            {
                const std::lock_guard lock(Mutex_);
                if (StopRequested_)
                    return;
                close = CloseRequested_;
            }
            if (close) {
                DropClient({});
                const std::lock_guard lock(Mutex_);
                CloseRequested_ = false;
                Changed_.notify_all();
            }
        }

        bool lost = false;
        std::string data;
        if (Client_ && count == 3) {
            const short revents = fds[2].revents;
            if ((revents & POLLOUT) != 0 && !WriteSome(Client_.Get(), ToClient_, true))
                lost = true;
            // Small reads, each handled before the next, so that the answers
            // to one cannot overrun the control bound by much; several of them
            // a wake-up, up to what the device takes.
            std::size_t wanted = std::min(room, kReadsPerWake * kReadChunk);
            while (!lost && wanted > 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                   ToClient_.size() < kControlBound) {
                std::string wire;
                const TReadResult result = ReadSome(Client_.Get(), std::min(wanted, kReadChunk), wire);
                if (result == TReadResult::Closed)
                    lost = true;
                if (result != TReadResult::Data)
                    break;
                wanted -= wire.size();
                FromClient(wire, data);
            }
        }
        if (lost) {
            DropClient({});
        } else if (Client_) {
            TClientLine line(*this);
            bool lineGone = false;
            Sim_.Drive([&](TDeviceModel& model) {
                model.Receive(data, now);
                if (ToClient_.size() < kDataBound)
                    model.ResumeOutput();
                model.Advance(now, line);
                lineGone = model.LineClosed();
            });
            if (std::exchange(SendFailed_, false) || (!ToClient_.empty() && !WriteSome(Client_.Get(), ToClient_, true))) {
                DropClient({});
            } else if (lineGone) {
                // The device is unplugged: a serial server drops the connection.
                LineGone_ = true;
                DropClient({});
            } else {
                NoteFull(now);
            }
        } else {
            // Nobody connected: what the device sends meanwhile is lost.
            TDiscardLine nowhere;
            Sim_.Drive([&](TDeviceModel& model) { model.Advance(now, nowhere); });
        }
        Pending_ = ToClient_.size();
        // After the running connection's own events: a tool that closes and
        // connects again at once finds its old connection gone first.
        if (fds[1].revents != 0)
            Accept();
    }
}

void TDevSimNetServer::TImpl::NoteFull(TTime now)
{
    // Behind: half the data bound or more waits for the client (its socket
    // is full). A client that reads keeps it near empty; one that takes a
    // few bytes now and then (a zero window's probes) does not read.
    if (ToClient_.size() < kDataBound / 2) {
        FullSince_.reset();
        return;
    }
    if (!FullSince_)
        FullSince_ = now;
    if (FullSince_ && now - *FullSince_ >= kStallLimit)
        DropClient("the client reads nothing: connection dropped");
}

void TDevSimNetServer::TImpl::Accept()
{
    for (;;) {
        TUniqueFd fd(::accept4(Listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd)
            return;
        if (Client_ || LineGone_)
            continue;   // one connection at a time: this one is closed at once
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A device's line carries a few hundred bytes a second: a small send
        // buffer, so that a client that reads nothing fills it (and is found
        // out) in seconds, not after megabytes of the kernel's memory.
        const int sendBuffer = kSocketSendBuffer;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        Client_ = std::move(fd);
        // A fresh connection starts on a quiet line, with a device that
        // waits for contact.
        ToClient_.clear();
        FullSince_.reset();
        Sim_.Drive([](TDeviceModel& model) { model.NewPeer(); });
        {
            const std::lock_guard lock(Mutex_);
            ++Served_;
        }
        if (Mode_ == TDevSimNetMode::Rfc2217) {
            using namespace telnet;
            Decoder_ = {};
            Options_ = TOptions({kOptBinary, kOptSuppressGoAhead}, {kOptBinary, kOptSuppressGoAhead, kOptComPort});
            ToClient_ += Options_.RequestLocal(kOptBinary);
            ToClient_ += Options_.RequestRemote(kOptBinary);
            ToClient_ += Options_.RequestLocal(kOptSuppressGoAhead);
            ToClient_ += Options_.RequestRemote(kOptSuppressGoAhead);
        }
        WriteSome(Client_.Get(), ToClient_, true);
        Pending_ = ToClient_.size();
    }
}

void TDevSimNetServer::TImpl::DropClient(const std::string& why)
{
    if (!Client_)
        return;
    Client_.Reset();
    ToClient_.clear();
    FullSince_.reset();
    Pending_ = 0;
    if (Trace_ && !why.empty())
        Trace_(why);
    // The tool is gone: a transfer half-way will not go on.
    Sim_.Drive([](TDeviceModel& model) { model.NewPeer(); });
}

void TDevSimNetServer::TImpl::FromClient(std::string_view wire, std::string& data)
{
    if (Mode_ == TDevSimNetMode::Raw) {
        data.append(wire);
        return;
    }
    Events_.clear();
    Decoder_.Feed(wire, data, Events_);
    for (const telnet::TEvent& event : Events_)
        Handle(event);
}

void TDevSimNetServer::TImpl::Answer(std::string bytes)
{
    ToClient_ += bytes;
}

void TDevSimNetServer::TImpl::Handle(const telnet::TEvent& event)
{
    using namespace telnet;
    switch (event.Kind) {
    case TEvent::TKind::Command:
        return;
    case TEvent::TKind::Negotiation: {
        // The options say a refusal once, so a client that asks again and
        // again (and never reads) is not answered again.
        std::string answer = Options_.Receive(event.Verb, event.Option);
        Answer(std::move(answer));
        return;
    }
    case TEvent::TKind::SubNegotiation:
        if (event.Option == kOptComPort && !event.Payload.empty()) {
            const auto command = static_cast<std::uint8_t>(event.Payload.front());
            Answer(AnswerComPort(command, std::string_view(event.Payload).substr(1)));
        }
        return;
    }
}

std::string TDevSimNetServer::TImpl::AnswerComPort(std::uint8_t command, std::string_view value)
{
    using namespace telnet;
    const int v = value.empty() ? 0 : static_cast<std::uint8_t>(value.front());
    const auto byte = [](int b) { return std::string(1, static_cast<char>(b)); };
    const std::lock_guard lock(Mutex_);
    TDevSimLineSettings& s = Settings_;
    std::string answer;
    switch (command) {
    case kSignature:
        if (!value.empty())
            return {};   // the client's own signature
        answer = std::string(kServerSignature);
        break;
    case kSetBaudRate:
        if (const std::uint32_t baud = BaudRateOf(value); baud != 0)
            s.Baud = baud;
        answer = BaudRateValue(s.Baud);
        break;
    case kSetDataSize:
        if (v >= 5 && v <= 8)
            s.DataBits = v;
        answer = byte(s.DataBits);
        break;
    case kSetParity:
        if (v >= 1 && v <= 5)
            s.Parity = v;
        answer = byte(s.Parity);
        break;
    case kSetStopSize:
        if (v >= 1 && v <= 3)
            s.StopSize = v;
        answer = byte(s.StopSize);
        break;
    case kSetControl:
        if (v >= kControlNoFlowControl && v <= kControlHardwareFlow)
            s.FlowControl = v;
        if (v == kControlDtrOn || v == kControlDtrOn + 1)
            s.Dtr = v == kControlDtrOn;
        if (v == kControlRtsOn || v == kControlRtsOn + 1)
            s.Rts = v == kControlRtsOn;
        // Requests for a state (0, 7, 10, ...) are answered with it; the
        // rest with what was asked for.
        if (v == kControlFlowRequest)
            answer = byte(s.FlowControl);
        else if (v == kControlDtrOn - 1)
            answer = byte(s.Dtr ? kControlDtrOn : kControlDtrOn + 1);
        else if (v == kControlRtsOn - 1)
            answer = byte(s.Rts ? kControlRtsOn : kControlRtsOn + 1);
        else if (v == kControlBreakRequest)
            answer = byte(kControlBreakOff);
        else if (v == kControlInboundFlowRequest)
            answer = byte(kControlInboundNoFlowControl);
        else
            answer = byte(v);
        break;
    case kSetLineStateMask:
    case kSetModemStateMask:
    case kPurgeData:
        answer = std::string(value);
        break;
    default:   // flow control suspend/resume, notices, answers: nothing to say
        return {};
    }
    ++s.SettingsAnswered;
    return ComPortCommand(static_cast<std::uint8_t>(command + kServerAnswer), answer);
}

TDevSimNetServer::TDevSimNetServer(std::string_view listenAddress, TDevSimNetMode mode, TDevSimOptions options,
                                   TDevSimEventSink onEvent)
    : Impl_(std::make_unique<TImpl>(listenAddress, mode, std::move(options), std::move(onEvent)))
{
}

TDevSimNetServer::~TDevSimNetServer() = default;

std::uint16_t TDevSimNetServer::Port() const
{
    return Impl_->Port();
}

std::string TDevSimNetServer::Address() const
{
    return Impl_->Address();
}

std::string TDevSimNetServer::PortName() const
{
    return (Impl_->Mode() == TDevSimNetMode::Rfc2217 ? "rfc2217://" : "socket://") + Impl_->Address();
}

TDeviceSimulator& TDevSimNetServer::Simulator()
{
    return Impl_->Simulator();
}

const TDeviceSimulator& TDevSimNetServer::Simulator() const
{
    return Impl_->Simulator();
}

TDevSimLineSettings TDevSimNetServer::LineSettings() const
{
    return Impl_->LineSettings();
}

int TDevSimNetServer::ConnectionsServed() const
{
    return Impl_->ConnectionsServed();
}

void TDevSimNetServer::CloseConnection()
{
    Impl_->CloseConnection();
}
