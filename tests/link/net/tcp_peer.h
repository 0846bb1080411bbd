// A TCP server of the test's own on 127.0.0.1, standing in for a serial
// device server: it accepts one connection, records every byte the tool
// sends, lets a responder answer what comes in (on the peer's thread), and
// sends whatever raw wire bytes the test asks for, when it asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "unique_fd.h"

class TTcpPeer {
public:
    // Given the bytes just received, returns the bytes to answer with.
    using TResponder = std::function<std::string(std::string_view received)>;

    explicit TTcpPeer(TResponder responder = {});
    ~TTcpPeer();
    TTcpPeer(const TTcpPeer&) = delete;
    TTcpPeer& operator=(const TTcpPeer&) = delete;

    std::uint16_t Port() const { return Port_; }
    // "socket://127.0.0.1:PORT" and the like.
    std::string Name(std::string_view scheme) const;

    // Sends `wire` at once, in one write (TCP_NODELAY: small ones make a
    // segment of their own).
    void Send(std::string_view wire);
    // Closes the accepted connection, as a server that goes away.
    void CloseConnection();

    std::string Received() const;
    // Until at least `count` bytes have been received in all; false on timeout.
    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    // Until the tool's connection has been accepted; false on timeout.
    bool WaitConnected(std::chrono::milliseconds timeout) const;
    // Until the tool has closed its end; false on timeout.
    bool WaitClosedByTool(std::chrono::milliseconds timeout) const;

private:
    void Run();

    TResponder Responder_;
    TUniqueFd Listener_;
    TUniqueFd WakeRead_;
    TUniqueFd WakeWrite_;
    std::uint16_t Port_ = 0;

    mutable std::mutex Mutex_;
    mutable std::condition_variable Changed_;
    TUniqueFd Client_;           // written under Mutex_ by Send()
    std::string Received_;
    bool ClosedByTool_ = false;
    bool Stop_ = false;

    std::thread Thread_;
};

// How a scripted Telnet server behaves. By default as a serial server
// should: it grants COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD and
// confirms every setting with the value asked for.
struct TServerScript {
    bool RefuseComPort = false;
    std::map<std::uint8_t, std::string> AnswerInstead{};  // SET-* command -> value it claims to have set
    std::set<std::uint8_t> LeaveUnanswered{};             // SET-* commands it never answers
};

// A TTcpPeer responder that plays an RFC 2217 serial server by `script`.
TTcpPeer::TResponder TelnetServer(TServerScript script = {});
