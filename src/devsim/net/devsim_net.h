// TDevSimNetServer: the simulated device served over TCP, as a serial device
// server (ser2net and the like) would serve a real one, for tests and demos
// of network ports without hardware or a server program.
//
// It listens on one address (127.0.0.1 unless another is given; port 0 picks
// any free port) and serves the accepted connection straight from the device
// model of its own TDeviceSimulator (no pty between), on a thread of its own:
//   Raw      the connection carries the line's bytes and nothing else
//            (socket:// ports);
//   Rfc2217  Telnet with the COM-PORT-OPTION (rfc2217:// ports): it offers
//            BINARY and SUPPRESS-GO-AHEAD both ways, answers the client's
//            WILL COM-PORT-OPTION with DO, answers every SET-* command with
//            its +100 reply and the value now in force (recorded, see
//            LineSettings(); a pty has no line to set), doubles each 0xFF of
//            the device's bytes and undoes the doubling of the client's, and
//            refuses every other option.
// One connection at a time: a second one while the first lasts is accepted
// and closed at once; after the first closes, the next is served, and the
// device starts afresh: bytes under way are dropped, a transfer half-way is
// given up. Memory is bounded whatever the client does: what waits for it is
// at most 4096 bytes of the device's data and a few KiB of answers to its
// own requests; while that is full, the client is not read, and a client
// that leaves it full for longer than the tool's 50-tick wait is dropped. A
// Telnet refusal is sent once per option and connection.
//
//     TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Rfc2217, options);
//     std::printf("%s\n", server.PortName().c_str());   // rfc2217://127.0.0.1:41234
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devsim.h"

enum class TDevSimNetMode { Raw, Rfc2217 };

// The line settings as an RFC 2217 client last set them (RFC 2217 codes:
// parity 1 none, stop size 1 one, flow control 1 none).
struct TDevSimLineSettings {
    std::uint32_t Baud = 9600;
    int DataBits = 8;
    int Parity = 1;
    int StopSize = 1;
    int FlowControl = 1;
    bool Dtr = false;
    bool Rts = false;
    int SettingsAnswered = 0;  // SET-* commands answered, over the server's life
};

class TDevSimNetServer {
public:
    static constexpr const char* kDefaultHost = "127.0.0.1";

    // `listenAddress`: "HOST:PORT", "[IPv6]:PORT" or just "PORT" (on
    // 127.0.0.1). Throws std::invalid_argument for a malformed address and
    // std::system_error when it cannot listen there. `onEvent`: the
    // simulator's trace, as TDeviceSimulator takes it.
    TDevSimNetServer(std::string_view listenAddress, TDevSimNetMode mode, TDevSimOptions options = {},
                     TDevSimEventSink onEvent = {});
    ~TDevSimNetServer();  // closes the connection, stops the thread
    TDevSimNetServer(const TDevSimNetServer&) = delete;
    TDevSimNetServer& operator=(const TDevSimNetServer&) = delete;

    // The port listened on (the one picked when 0 was asked for).
    std::uint16_t Port() const;
    // "HOST:PORT" listened on, and the name of the port for the tool
    // ("socket://HOST:PORT" or "rfc2217://HOST:PORT").
    std::string Address() const;
    std::string PortName() const;

    TDeviceSimulator& Simulator();
    const TDeviceSimulator& Simulator() const;

    TDevSimLineSettings LineSettings() const;
    // Connections relayed to the device so far (refused second ones not counted).
    int ConnectionsServed() const;

    // Closes the running connection now, as a server that went away would;
    // the next connection is served again.
    void CloseConnection();

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};
