/*
 * Plays the server end of one TCP connection for a test. The constructor prepares a loopback
 * listener and a wake-up pipe, then starts Run on its own thread, which accepts a client, records
 * its bytes and passes them to the responder. Mutex_ guards the state shared with the test's
 * thread, and Changed_ wakes the Wait methods when Run alters what they wait for. Client_ is set
 * once and never cleared, so it also marks that the single connection has been taken. TelnetServer
 * builds a responder that decodes Telnet and answers by a script.
 */
#include "tcp_peer.h"

#include <memory>
#include <vector>

#include "telnet_codec.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TTcpPeer::TTcpPeer(TResponder responder) : Responder_(std::move(responder))
{
    Listener_ = TUniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!Listener_)
        ThrowErrno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(Listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        ThrowErrno("bind");
    // Clients can connect from here on, before Run accepts, since the kernel queues them.
    if (::listen(Listener_.Get(), 1) < 0)
        ThrowErrno("listen");
    socklen_t length = sizeof address;
    if (::getsockname(Listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        ThrowErrno("getsockname");
    Port_ = ntohs(address.sin_port);
    std::array<int, 2> pipeFds{};
    if (::pipe2(pipeFds.data(), O_CLOEXEC | O_NONBLOCK) < 0)
        ThrowErrno("pipe2");
    WakeRead_ = TUniqueFd(pipeFds[0]);
    WakeWrite_ = TUniqueFd(pipeFds[1]);
    // Started last because Run uses the descriptors set up above, and because a throw with a
    // running thread would end the program.
    Thread_ = std::thread([this] { Run(); });
}

TTcpPeer::~TTcpPeer()
{
    {
        const std::lock_guard lock(Mutex_);
        Stop_ = true;
    }
    const char byte = 1;
    // Stop_ is set before this byte wakes poll, so Run sees it on its next pass. Run never reads
    // the byte, so the pipe stays readable and no later poll can block.
    [[maybe_unused]] const auto written = ::write(WakeWrite_.Get(), &byte, 1);
    Thread_.join();
}

std::string TTcpPeer::Name(std::string_view scheme) const
{
    return std::string(scheme) + "127.0.0.1:" + std::to_string(Port_);
}

void TTcpPeer::Send(std::string_view wire)
{
    // Held until all of wire is out, so a responder's answer and a test's bytes cannot interleave.
    const std::lock_guard lock(Mutex_);
    if (!Client_)
        throw std::logic_error("TTcpPeer::Send: no connection");
    std::size_t done = 0;
    while (done < wire.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error, thrown below,
        // instead of raising SIGPIPE.
        const ssize_t n = ::send(Client_.Get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ThrowErrno("send");
        done += static_cast<std::size_t>(n);
    }
}

void TTcpPeer::CloseConnection()
{
    const std::lock_guard lock(Mutex_);
    // shutdown leaves the descriptor number valid for Run, which may be polling or reading it
    // without the lock; its recv then returns 0.
    if (Client_)
        ::shutdown(Client_.Get(), SHUT_RDWR);
}

std::string TTcpPeer::Received() const
{
    const std::lock_guard lock(Mutex_);
    return Received_;
}

bool TTcpPeer::WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(Mutex_);
    // count is a total since the start: with 3 bytes already in, waiting for 2 more takes a count
    // of 5.
    return Changed_.wait_for(lock, timeout, [&] { return Received_.size() >= count; });
}

bool TTcpPeer::WaitConnected(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(Mutex_);
    return Changed_.wait_for(lock, timeout, [&] { return static_cast<bool>(Client_); });
}

bool TTcpPeer::WaitClosedByTool(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(Mutex_);
    return Changed_.wait_for(lock, timeout, [&] { return ClosedByTool_; });
}

void TTcpPeer::Run()
{
    for (;;) {
        int client = -1;
        {
            const std::lock_guard lock(Mutex_);
            if (Stop_)
                return;
            // A socket at its end stays readable, so polling it further would spin; client stays
            // -1 then.
            if (Client_ && !ClosedByTool_)
                client = Client_.Get();
        }
        std::array<pollfd, 2> fds{};
        fds[0] = {WakeRead_.Get(), POLLIN, 0};
        fds[1] = {client >= 0 ? client : Listener_.Get(), POLLIN, 0};
        // Once the one connection has come and gone, only a wake-up matters.
        const bool done = client < 0 && [&] {
            const std::lock_guard lock(Mutex_);
            return static_cast<bool>(Client_);
        }();
        if (::poll(fds.data(), done ? 1 : 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            continue;
        if (done || fds[1].revents == 0)
            continue;
        if (client < 0) {
            TUniqueFd accepted(::accept4(Listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted)
                continue;
            const int on = 1;
            ::setsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const std::lock_guard lock(Mutex_);
            Client_ = std::move(accepted);
            Changed_.notify_all();
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const std::lock_guard lock(Mutex_);
            ClosedByTool_ = true;
            Changed_.notify_all();
            continue;
        }
        const std::string_view received(buffer.data(), static_cast<std::size_t>(got));
        {
            const std::lock_guard lock(Mutex_);
            Received_ += received;
            Changed_.notify_all();
        }
        // Called with the lock released, because Send takes Mutex_ itself and would deadlock. The
        // bytes are already in Received_, so a test can see them before the answer goes out.
        if (Responder_) {
            if (const std::string answer = Responder_(received); !answer.empty())
                Send(answer);
        }
    }
}

TTcpPeer::TResponder TelnetServer(TServerScript script)
{
    using namespace telnet;
    // std::function copies its callable, so shared pointers keep one decoder and one option state
    // for all copies. A responder thus carries state from one chunk to the next and suits one
    // connection.
    auto decoder = std::make_shared<TDecoder>();
    auto options = std::make_shared<TOptions>(std::vector<std::uint8_t>{kOptBinary, kOptSuppressGoAhead},
                                              std::vector<std::uint8_t>{kOptBinary, kOptSuppressGoAhead, kOptComPort});
    return [=](std::string_view wire) {
        std::string data;
        std::vector<TEvent> events;
        decoder->Feed(wire, data, events);
        std::string answer;
        for (const TEvent& event : events) {
            if (event.Kind == TEvent::TKind::Negotiation) {
                if (script.RefuseComPort && event.Option == kOptComPort && event.Verb == kWill)
                    answer += Negotiation(kDont, kOptComPort);
                else
                    answer += options->Receive(event.Verb, event.Option);
            } else if (event.Kind == TEvent::TKind::SubNegotiation && event.Option == kOptComPort &&
                       !event.Payload.empty()) {
                const auto command = static_cast<std::uint8_t>(event.Payload.front());
                if (script.LeaveUnanswered.contains(command))
                    continue;
                const auto instead = script.AnswerInstead.find(command);
                // The answer repeats the value after the command byte unless the script replaces
                // it: payload 1, 0, 0, 37, 128 gives command 1 plus kServerAnswer and the value 0,
                // 0, 37, 128, which is 9600.
                answer += ComPortCommand(static_cast<std::uint8_t>(command + kServerAnswer),
                                         instead != script.AnswerInstead.end() ? instead->second
                                                                                : event.Payload.substr(1));
            }
        }
        return answer;
    };
}

