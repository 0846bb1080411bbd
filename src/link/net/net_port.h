// TNetPort: the link to a device behind a serial device server (ser2net on a
// Raspberry Pi, an industrial serial server), on QTcpSocket. The port's name
// picks the kind (see net_address.h):
//
//   socket://HOST:PORT   raw TCP. The bytes of the line and nothing else; the
//                        line settings are the server's own (set them to
//                        9600 8N1 there).
//   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION. At open the port
//                        offers the option (WILL COM-PORT-OPTION) and BINARY
//                        and SUPPRESS-GO-AHEAD both ways, then sets 9600 baud,
//                        8 data bits, no parity, 1 stop bit and no flow
//                        control, and checks each answer: a server that
//                        confirms another value is refused by name. DTR and
//                        RTS are then switched on without waiting for an
//                        answer: servers in front of lines without modem
//                        control (a pty) do not answer them, and the local
//                        port does not insist on them either. Every data byte
//                        0xFF goes out as IAC IAC and IAC IAC received is one
//                        0xFF; the server's Telnet commands, option requests
//                        and sub-negotiations (modem state notices, ...) are
//                        handled or dropped and never reach the protocol.
//
// The contract is the local port's (TComPort):
// - Output queue 4096 bytes, counted in data bytes (what the protocol puts)
//   until the OS has taken them; the doubled 0xFF and Telnet replies on the
//   wire do not count against it, so a block of 4096 bytes of 0xFF fits an
//   empty queue on either kind. A put that does not fit throws "Output buffer
//   too small for block" and queues nothing.
// - Input store 8192 data bytes; beyond it the port stops reading, and
//   further bytes wait in the socket's receive buffer in the kernel (TCP
//   holds the server back from there on), so nothing is lost.
// - WaitForString, cancel, the lost-port rule and the input store are the
//   port engine's (port_engine.h); this file is only the network's kind.
// - DiscardInput drops what has arrived so far: the input store, the
//   socket's buffer and what the kernel has received. Bytes still on the
//   network or in the server arrive later and are not dropped; the protocol's
//   rule that only an acknowledgement after the sector counts is no weaker
//   for that, as the device sends its "K" only after the sector.
// - TCP_NODELAY is set: a sector or an acknowledgement never waits for
//   Nagle's algorithm.
//
// - What waits unsent towards the server is bounded: the data by the output
//   queue, Telnet's own answers by kControlLimit. Answers go out only for a
//   change of an option's state (telnet::TOptions), so a server that repeats
//   its requests gets one answer. A server that keeps the answers' bound
//   full for longer than TNetTimeouts::NotReading does not read: the port is
//   lost ("... failed (the server does not read)").
//
// Errors name the port. The open throws TLinkError for a malformed name, a
// host that cannot be resolved, a refused connection, no connection within
// 5 s, RFC 2217 refused or not answered within 3 s (with the advice to try
// socket://) and a setting the server did not confirm (the limits are
// TNetTimeouts'). A connection that
// goes away while open is a lost port, as an unplugged adapter is: the next
// put or wait throws TPortLost "Serial port lost: the connection to
// HOST:PORT was closed" (or "... failed (REASON)" for a network error). The
// port only ever connects out; it never listens.
//
// The calls are the engine's: on the thread that owns the port, one at a
// time; only the cancel token may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "port_engine.h"

// The network port's limits; the defaults are the documented ones, tests
// make them short.
struct TNetTimeouts {
    // No connection within this: the open fails.
    std::chrono::milliseconds Connect{5000};
    // RFC 2217 not agreed and the line not set within this: the open fails.
    std::chrono::milliseconds Negotiation{3000};
    // Telnet's answers kept from the server (their bound full) this long:
    // the server does not read, and the port is lost.
    std::chrono::milliseconds NotReading{5000};
};

class TNetPort : public TPortEngine {
public:
    static constexpr int kBaud = 9600;
    // The bound of Telnet's own bytes (answers, doubled 0xFF) that wait
    // unsent towards the server.
    static constexpr std::size_t kControlLimit = 4096;

    // The port's name is "socket://HOST:PORT" or "rfc2217://HOST:PORT",
    // checked when the port opens. The open connects (and for rfc2217://
    // negotiates), blocking for at most the connect plus the negotiation
    // limit while handling the thread's events; a cancel ends it. InBuffUsed
    // and OutBuffUsed count data bytes.
    explicit TNetPort(TNetTimeouts timeouts = {});

    // The network kind, for an engine that picks the kind by the name.
    static std::unique_ptr<TPortKind> MakeKind(TNetTimeouts timeouts = {});
};
