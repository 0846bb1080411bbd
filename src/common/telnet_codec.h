// The Telnet framing of an RFC 2217 serial port, free of any toolkit: escaping
// data for the wire, taking the wire apart into data and Telnet commands, and
// the option negotiation. The network port (client) and the simulator's
// network front (server) share it.
//
// Telnet reserves the byte 0xFF (IAC, "interpret as command"): on the wire a
// data byte 0xFF travels as IAC IAC, and IAC followed by anything else starts
// a command. An erased firmware image is mostly 0xFF, so getting this wrong
// shows at once in an upload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telnet {

// Command bytes (RFC 854).
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;   // sub-negotiation begins
inline constexpr std::uint8_t kSe = 240;   // sub-negotiation ends

// Options.
inline constexpr std::uint8_t kOptBinary = 0;           // RFC 856: 8-bit data, no CR NUL stuffing
inline constexpr std::uint8_t kOptEcho = 1;             // RFC 857
inline constexpr std::uint8_t kOptSuppressGoAhead = 3;  // RFC 858
inline constexpr std::uint8_t kOptComPort = 44;         // RFC 2217

// RFC 2217 commands, as the client sends them; the server's answer to
// command c carries c + kServerAnswer and the value it has set.
inline constexpr std::uint8_t kSignature = 0;
inline constexpr std::uint8_t kSetBaudRate = 1;        // 4 bytes, network order
inline constexpr std::uint8_t kSetDataSize = 2;        // 5..8
inline constexpr std::uint8_t kSetParity = 3;          // 1 none, 2 odd, 3 even, 4 mark, 5 space
inline constexpr std::uint8_t kSetStopSize = 4;        // 1 one, 2 two, 3 one and a half
inline constexpr std::uint8_t kSetControl = 5;         // see the values below
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kNotifyModemState = 7;
inline constexpr std::uint8_t kFlowControlSuspend = 8;
inline constexpr std::uint8_t kFlowControlResume = 9;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerAnswer = 100;

inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopBitsOne = 1;
// SET-CONTROL values.
inline constexpr std::uint8_t kControlFlowRequest = 0;
inline constexpr std::uint8_t kControlNoFlowControl = 1;
inline constexpr std::uint8_t kControlXonXoff = 2;
inline constexpr std::uint8_t kControlHardwareFlow = 3;
inline constexpr std::uint8_t kControlBreakRequest = 4;
inline constexpr std::uint8_t kControlBreakOff = 6;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlInboundFlowRequest = 13;
inline constexpr std::uint8_t kControlInboundNoFlowControl = 14;

// Appends `data` to `wire`, each 0xFF doubled.
void Escape(std::string_view data, std::string& wire);

// IAC `verb` `option`, verb one of kWill, kWont, kDo, kDont.
std::string Negotiation(std::uint8_t verb, std::uint8_t option);

// IAC SB COM-PORT-OPTION `command` `value` IAC SE, 0xFF in the value doubled.
std::string ComPortCommand(std::uint8_t command, std::string_view value);

// A baud rate as RFC 2217 carries it: four bytes, most significant first.
std::string BaudRateValue(std::uint32_t baud);
std::uint32_t BaudRateOf(std::string_view value);

// A SET-* command's value in words, for messages: "9600 baud", "8 data bits",
// "no parity", "1 stop bit", "no flow control", "DTR on", ...
std::string DescribeSetting(std::uint8_t command, std::string_view value);

// Something the peer said besides data.
struct TEvent {
    enum class TKind {
        Command,         // IAC and a single command byte (NOP, GA, BREAK, ...): Verb
        Negotiation,     // IAC WILL/WONT/DO/DONT option: Verb, Option
        SubNegotiation,  // IAC SB option payload IAC SE: Option, Payload (unescaped)
    };
    TKind Kind = TKind::Command;
    std::uint8_t Verb = 0;
    std::uint8_t Option = 0;
    std::string Payload;

    bool operator==(const TEvent&) const = default;
};

// Takes the received byte stream apart. The stream may be cut anywhere (a TCP
// segment ends where it ends): a command split across two Feed calls is
// completed by the second, and never shows as data.
class TDecoder {
public:
    // A sub-negotiation longer than this is cut here (the rest of it is read
    // and dropped), so a peer cannot make us hold an unbounded amount.
    static constexpr std::size_t kMaxPayload = 1024;

    // Appends the data bytes in `wire` to `data` and what else it holds, in
    // order, to `events`.
    void Feed(std::string_view wire, std::string& data, std::vector<TEvent>& events);

private:
    enum class TState { Data, Iac, Verb, SbOption, SbPayload, SbIac };
    TState State_ = TState::Data;
    std::uint8_t Verb_ = 0;
    TEvent Sb_;
};

// Which options each side runs, negotiated without loops (after RFC 1143's Q
// method): an answer goes out only for a change of state. A request for the
// state an option already has is never answered, a refusal is never repeated
// back, and a request we decline is declined once: the option stays off, so
// its repetition asks for nothing new. A peer that floods requests therefore
// gets at most one answer per change of state, and what we owe it stays
// bounded. "Local" options are the ones this end performs (it says WILL),
// "remote" ones the peer performs (it says WILL, we say DO).
class TOptions {
public:
    enum class TState : std::uint8_t {
        Off,      // never asked for, or switched off again
        Asked,    // we have asked for it; no answer yet
        On,
        Refused,  // we asked and the peer said no (or later turned it off)
    };

    // Options this end agrees to perform, and options it agrees to let the
    // peer perform; every other request is refused.
    TOptions(std::vector<std::uint8_t> localAccepted, std::vector<std::uint8_t> remoteAccepted);

    // Asks to perform `option` ourselves (WILL) or for the peer to perform it
    // (DO); returns the bytes to send (empty when already on or asked).
    std::string RequestLocal(std::uint8_t option);
    std::string RequestRemote(std::uint8_t option);

    // The peer's WILL/WONT/DO/DONT; returns the answer to send, often none.
    std::string Receive(std::uint8_t verb, std::uint8_t option);

    TState Local(std::uint8_t option) const { return Local_[option]; }
    TState Remote(std::uint8_t option) const { return Remote_[option]; }

private:
    std::array<bool, 256> LocalAccepted_{};
    std::array<bool, 256> RemoteAccepted_{};
    std::array<TState, 256> Local_{};
    std::array<TState, 256> Remote_{};
    // A request to switch the option on was declined (and said so) already.
    std::array<bool, 256> LocalDeclined_{};
    std::array<bool, 256> RemoteDeclined_{};
};

}  // namespace telnet
