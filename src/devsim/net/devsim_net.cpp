#include "devsim_net.h"

#include <array>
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
#include <termios.h>
#include <unistd.h>

#include "net_address.h"
#include "telnet_codec.h"
#include "unique_fd.h"
#include "wake_pipe.h"

namespace {

// Bytes held for one direction before the relay stops reading the other
// side; the rest waits in the kernel, as behind any serial server.
constexpr std::size_t kRelayBuffer = 8192;
constexpr std::string_view kServerSignature = "vessaro-devsim";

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
    void Run();
    void Wake() const { Wake_.Wake(); }
    void Accept();
    void DropClient();
    void FromClient(std::string_view wire);
    void Handle(const telnet::TEvent& event);
    std::string AnswerComPort(std::uint8_t command, std::string_view value);

    const TDevSimNetMode Mode_;
    TDeviceSimulator Sim_;
    std::string Host_;
    std::uint16_t Port_ = 0;
    TUniqueFd Listener_;
    TUniqueFd Pty_;          // the slave side, the tool's end of the line
    TWakePipe Wake_;

    // Serving thread only.
    TUniqueFd Client_;
    std::string ToPty_;
    std::string ToClient_;
    bool LineGone_ = false;  // the device closed its line
    telnet::TDecoder Decoder_;
    telnet::TOptions Options_{{}, {}};
    std::vector<telnet::TEvent> Events_;

    mutable std::mutex Mutex_;
    std::condition_variable Changed_;
    TDevSimLineSettings Settings_;
    int Served_ = 0;
    bool StopRequested_ = false;
    bool CloseRequested_ = false;

    std::thread Thread_;  // last: starts when everything above is ready
};

TDevSimNetServer::TImpl::TImpl(std::string_view listenAddress, TDevSimNetMode mode, TDevSimOptions options,
                               TDevSimEventSink onEvent)
    : Mode_(mode), Sim_(std::move(options), std::move(onEvent))
{
    const THostPort address = ListenAddressOf(listenAddress);
    Listener_ = Listen(address);
    Host_ = address.Host;
    Port_ = BoundPort(Listener_.Get());

    // The simulator has made its line raw already (all 256 byte values pass
    // both ways), and a terminal's settings hold for every descriptor of it.
    Pty_ = TUniqueFd(::open(Sim_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!Pty_)
        ThrowErrno("open pty slave");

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
        std::array<pollfd, 4> fds{};
        fds[0] = {Wake_.ReadFd(), POLLIN, 0};
        fds[1] = {Listener_.Get(), POLLIN, 0};
        nfds_t count = 2;
        int clientAt = -1;
        int ptyAt = -1;
        if (Client_) {
            const short events = static_cast<short>((ToPty_.size() < kRelayBuffer ? POLLIN : 0) |
                                                    (ToClient_.empty() ? 0 : POLLOUT));
            clientAt = static_cast<int>(count);
            fds[count++] = {Client_.Get(), events, 0};
            if (!LineGone_) {
                const short ptyEvents = static_cast<short>((ToClient_.size() < kRelayBuffer ? POLLIN : 0) |
                                                           (ToPty_.empty() ? 0 : POLLOUT));
                ptyAt = static_cast<int>(count);
                fds[count++] = {Pty_.Get(), ptyEvents, 0};
            }
        }
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Only a fault of ours (a broken descriptor set) gets here; the
            // thread ends the program rather than spin.
            ThrowErrno("poll");
        }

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
                DropClient();
                const std::lock_guard lock(Mutex_);
                CloseRequested_ = false;
                Changed_.notify_all();
            }
            continue;
        }
        if (clientAt >= 0 && Client_ && fds[clientAt].revents != 0) {
            const short revents = fds[clientAt].revents;
            if ((revents & POLLOUT) != 0 && !WriteSome(Client_.Get(), ToClient_, true)) {
                DropClient();
                continue;
            }
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::string wire;
                const TReadResult result = ReadSome(Client_.Get(), kRelayBuffer, wire);
                if (result == TReadResult::Closed) {
                    DropClient();
                    continue;
                }
                FromClient(wire);
            }
        }
        if (ptyAt >= 0 && Client_ && fds[ptyAt].revents != 0) {
            const short revents = fds[ptyAt].revents;
            if ((revents & POLLOUT) != 0 && !WriteSome(Pty_.Get(), ToPty_, false))
                LineGone_ = true;
            if (!LineGone_ && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::string data;
                if (ReadSome(Pty_.Get(), kRelayBuffer, data) == TReadResult::Closed) {
                    LineGone_ = true;
                } else if (Mode_ == TDevSimNetMode::Rfc2217) {
                    telnet::Escape(data, ToClient_);
                } else {
                    ToClient_ += data;
                }
            }
            if (LineGone_) {
                // The device is unplugged: a serial server drops the connection.
                WriteSome(Client_.Get(), ToClient_, true);
                DropClient();
                continue;
            }
        }
        if (Client_ && !ToClient_.empty() && !WriteSome(Client_.Get(), ToClient_, true))
            DropClient();
        // After the running connection's own events: a tool that closes and
        // connects again at once finds its old connection gone first.
        if (fds[1].revents != 0)
            Accept();
        if (Client_ && !ToPty_.empty() && !LineGone_ && !WriteSome(Pty_.Get(), ToPty_, false))
            LineGone_ = true;
    }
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
        Client_ = std::move(fd);
        // A fresh connection starts on a quiet line.
        ::tcflush(Pty_.Get(), TCIFLUSH);
        ToPty_.clear();
        ToClient_.clear();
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
    }
}

void TDevSimNetServer::TImpl::DropClient()
{
    Client_.Reset();
    ToPty_.clear();
    ToClient_.clear();
}

void TDevSimNetServer::TImpl::FromClient(std::string_view wire)
{
    if (Mode_ == TDevSimNetMode::Raw) {
        ToPty_ += wire;
        return;
    }
    Events_.clear();
    Decoder_.Feed(wire, ToPty_, Events_);
    for (const telnet::TEvent& event : Events_)
        Handle(event);
}

void TDevSimNetServer::TImpl::Handle(const telnet::TEvent& event)
{
    using namespace telnet;
    switch (event.Kind) {
    case TEvent::TKind::Command:
        return;
    case TEvent::TKind::Negotiation:
        ToClient_ += Options_.Receive(event.Verb, event.Option);
        return;
    case TEvent::TKind::SubNegotiation:
        if (event.Option == kOptComPort && !event.Payload.empty()) {
            const auto command = static_cast<std::uint8_t>(event.Payload.front());
            ToClient_ += AnswerComPort(command, std::string_view(event.Payload).substr(1));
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
