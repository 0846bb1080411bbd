/*
 * Builds Telnet commands, takes a received stream apart, and keeps the option state of both ends.
 * Escape doubles IAC bytes on the way out; TDecoder undoes that on the way in and holds its place
 * between Feed calls. A Negotiation event from the decoder carries the verb and option that
 * TOptions::Receive takes. TOptions sends nothing itself: it changes its state and returns bytes,
 * which the caller must put on the wire for the two ends to agree.
 */
#include "telnet_codec.h"

#include <utility>

namespace telnet {

void Escape(std::string_view data, std::string& wire)
{
    wire.reserve(wire.size() + data.size());
    for (const char c : data) {
        wire += c;
        // The cast matters: where char is signed, 0xFF would compare as -1 and never equal kIac.
        if (static_cast<std::uint8_t>(c) == kIac)
            wire += c;
    }
}

std::string Negotiation(std::uint8_t verb, std::uint8_t option)
{
    return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

// Only `value` is escaped; the IAC bytes of the frame must stay single to be read as commands.
// Setting 9600 baud gives FF FA 2C 01 00 00 25 80 FF F0.
std::string ComPortCommand(std::uint8_t command, std::string_view value)
{
    std::string wire{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kOptComPort),
                     static_cast<char>(command)};
    Escape(value, wire);
    wire += static_cast<char>(kIac);
    wire += static_cast<char>(kSe);
    return wire;
}

std::string BaudRateValue(std::uint32_t baud)
{
    // Each cast keeps the low eight bits of the shifted number: 9600 is 0x2580, so the bytes are
    // 00 00 25 80.
    return {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16), static_cast<char>(baud >> 8),
            static_cast<char>(baud)};
}

std::uint32_t BaudRateOf(std::string_view value)
{
    std::uint32_t baud = 0;
    // Bytes past the fourth are ignored, and an empty value gives 0. Without the cast to an
    // unsigned byte, 0x80 could be sign-extended and overwrite the bits gathered so far.
    for (const char c : value.substr(0, 4))
        baud = (baud << 8) | static_cast<std::uint8_t>(c);
    return baud;
}

std::string DescribeSetting(std::uint8_t command, std::string_view value)
{
    if (command == kSetBaudRate)
        return std::to_string(BaudRateOf(value)) + " baud";
    // -1 stands for a missing value. No byte can produce it, so it falls through to the wordings
    // that show the bare number.
    const int v = value.empty() ? -1 : static_cast<std::uint8_t>(value.front());
    const std::string number = std::to_string(v);
    switch (command) {
    case kSetDataSize:
        return number + " data bits";
    case kSetParity: {
        constexpr const char* kNames[] = {"no", "odd", "even", "mark", "space"};
        // Parity values start at 1 and the array at 0: value 3 picks kNames[2], "even".
        return v >= 1 && v <= 5 ? std::string(kNames[v - 1]) + " parity" : "parity " + number;
    }
    case kSetStopSize:
        return v == 1 ? "1 stop bit" : v == 2 ? "2 stop bits" : v == 3 ? "1.5 stop bits" : "stop size " + number;
    case kSetControl:
        switch (v) {
        case kControlNoFlowControl:
            return "no flow control";
        case kControlXonXoff:
            return "XON/XOFF flow control";
        case kControlHardwareFlow:
            return "hardware flow control";
        case kControlDtrOn:
            return "DTR on";
        case kControlRtsOn:
            return "RTS on";
        default:
            return "control " + number;
        }
    default:
        return "command " + std::to_string(command) + " value " + number;
    }
}

// Works byte by byte, with all progress kept in State_, Verb_ and Sb_, so a cut between two calls
// makes no difference: FF at the end of one and FF at the start of the next still give one data
// byte. `data` and `events` are added to, never cleared.
void TDecoder::Feed(std::string_view wire, std::string& data, std::vector<TEvent>& events)
{
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(wire[i]);
        switch (State_) {
        case TState::Data:
            if (byte == kIac)
                State_ = TState::Iac;
            else
                data += static_cast<char>(byte);
            break;
        case TState::Iac:
            if (byte == kIac) {
                data += static_cast<char>(byte);
                State_ = TState::Data;
            } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
                Verb_ = byte;
                State_ = TState::Verb;
            } else if (byte == kSb) {
                State_ = TState::SbOption;
            } else {
                events.push_back({TEvent::TKind::Command, byte, 0, {}});
                State_ = TState::Data;
            }
            break;
        case TState::Verb:
            // Whatever byte follows the verb is the option, 255 included, so it is not tested for
            // IAC.
            events.push_back({TEvent::TKind::Negotiation, Verb_, byte, {}});
            State_ = TState::Data;
            break;
        case TState::SbOption:
            Sb_ = {TEvent::TKind::SubNegotiation, kSb, byte, {}};
            State_ = TState::SbPayload;
            break;
        case TState::SbPayload:
            // IAC is looked for before the size limit is applied, so the end of an overlong
            // payload is still found while its excess bytes are dropped.
            if (byte == kIac)
                State_ = TState::SbIac;
            else if (Sb_.Payload.size() < kMaxPayload)
                Sb_.Payload += static_cast<char>(byte);
            break;
        case TState::SbIac:
            if (byte == kIac) {
                if (Sb_.Payload.size() < kMaxPayload)
                    Sb_.Payload += static_cast<char>(byte);
                State_ = TState::SbPayload;
            } else {
                events.push_back(std::move(Sb_));
                Sb_ = {};
                State_ = TState::Data;
                // IAC SE ends it. Any other command after IAC breaks the
                // rules; the sub-negotiation ends there and the command
                // counts as such, so no byte of it becomes data.
                if (byte != kSe) {
                    // Stepping back makes the loop read this byte again, now as the one after IAC:
                    // IAC SB 44 1 IAC WILL 0 yields a sub-negotiation and then a negotiation. At i
                    // == 0 the unsigned index wraps, and the loop's ++i brings it back to 0.
                    State_ = TState::Iac;
                    --i;
                }
            }
            break;
        }
    }
}

// The lists become tables of 256 entries, so every possible option byte is a valid index and needs
// no range check.
TOptions::TOptions(std::vector<std::uint8_t> localAccepted, std::vector<std::uint8_t> remoteAccepted)
{
    Local_.fill(TState::Off);
    Remote_.fill(TState::Off);
    for (const std::uint8_t option : localAccepted)
        LocalAccepted_[option] = true;
    for (const std::uint8_t option : remoteAccepted)
        RemoteAccepted_[option] = true;
}

std::string TOptions::RequestLocal(std::uint8_t option)
{
    if (Local_[option] == TState::On || Local_[option] == TState::Asked)
        return {};
    // The state changes before anything is sent. If the caller dropped the returned bytes, later
    // requests would return nothing while the option waits for an answer. An option in state
    // Refused may be asked for again.
    Local_[option] = TState::Asked;
    return Negotiation(kWill, option);
}

std::string TOptions::RequestRemote(std::uint8_t option)
{
    if (Remote_[option] == TState::On || Remote_[option] == TState::Asked)
        return {};
    Remote_[option] = TState::Asked;
    return Negotiation(kDo, option);
}

std::string TOptions::Receive(std::uint8_t verb, std::uint8_t option)
{
    // The peer offers (WILL) or asks us (DO) to switch an option on, or
    // says it is off (WONT) or asks us to switch it off (DONT). `state`
    // is the side the verb speaks about.
    const bool aboutPeer = verb == kWill || verb == kWont;
    const bool wantsOn = verb == kWill || verb == kDo;
    // WILL and WONT speak of the peer's side and are answered with DO or DONT; DO and DONT speak
    // of ours and are answered with WILL or WONT. DO 44, with 44 accepted locally and Off,
    // switches Local_[44] on and returns WILL 44.
    TState& state = aboutPeer ? Remote_[option] : Local_[option];
    const bool accepted = aboutPeer ? RemoteAccepted_[option] : LocalAccepted_[option];
    const std::uint8_t yes = aboutPeer ? kDo : kWill;
    const std::uint8_t no = aboutPeer ? kDont : kWont;

    if (wantsOn) {
        switch (state) {
        case TState::On:
            return {};
        // The accepted lists are not consulted here, since having asked already means agreement.
        // Answering would be a second message for the same change.
        case TState::Asked:  // the answer to our request
            state = TState::On;
            return {};
        case TState::Off:
        case TState::Refused:
            if (!accepted) {
                // Said once: the option stays off, and a peer that asks again
                // (or floods the request) is not answered again.
                bool& declined = aboutPeer ? RemoteDeclined_[option] : LocalDeclined_[option];
                if (declined)
                    return {};
                declined = true;
                return Negotiation(no, option);
            }
            // Reached from Refused too: an earlier no does not stop the peer from switching an
            // accepted option on later.
            state = TState::On;
            return Negotiation(yes, option);
        }
        return {};
    }
    switch (state) {
    case TState::On:  // switched off by the peer: acknowledged
        // Leaving On before answering means that a repeated WONT or DONT finds Refused and gets no
        // reply, which keeps two ends from acknowledging each other forever.
        state = TState::Refused;
        return Negotiation(no, option);
    case TState::Asked:  // our request refused: never answered
        state = TState::Refused;
        return {};
    case TState::Off:
    case TState::Refused:
        return {};
    }
    return {};
}

}  // namespace telnet
