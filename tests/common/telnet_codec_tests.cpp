// The Telnet / RFC 2217 framing and the names of network ports, alone: no
// socket, no clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "net_address.h"
#include "telnet_codec.h"

namespace telnet {

// Found by argument-dependent lookup, for readable failures.
void PrintTo(const TEvent& e, std::ostream* os)
{
    *os << "{kind " << static_cast<int>(e.Kind) << " verb " << int{e.Verb} << " option " << int{e.Option}
        << " payload " << ::testing::PrintToString(e.Payload) << "}";
}

}  // namespace telnet

namespace {

using namespace std::string_literals;
using telnet::TEvent;
using TKind = TEvent::TKind;

constexpr char kIac = '\xFF';

std::string AllByteValues()
{
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

// Tests compare whole events with ==, so the fields a kind does not use must match too: a
// negotiation is expected with an empty payload.
TEvent Negotiation(std::uint8_t verb, std::uint8_t option)
{
    return {TKind::Negotiation, verb, option, {}};
}

// The payload is the content after unescaping, without the option byte and the closing IAC SE.
// Verb is expected to hold SB although the kind already tells as much.
TEvent Sub(std::uint8_t option, std::string payload)
{
    return {TKind::SubNegotiation, telnet::kSb, option, std::move(payload)};
}

// The command byte travels in Verb; a command without an option is expected to report option 0.
TEvent Command(std::uint8_t command)
{
    return {TKind::Command, command, 0, {}};
}

// Data and events are gathered apart, so their order relative to one another is not recorded: "K",
// WILL 1, "K" gives Data "KK" and one event.
struct TDecoded {
    std::string Data;
    std::vector<TEvent> Events;
};

// Feeds `wire` in the pieces that `cuts` (ascending offsets) make.
TDecoded Decode(const std::string& wire, const std::vector<std::size_t>& cuts = {})
{
    // One decoder takes all the pieces, since it must remember an unfinished command from one Feed
    // to the next. A new decoder per piece would lose it at the cut.
    telnet::TDecoder decoder;
    TDecoded out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        // Feed adds to Data and Events, so the results of the pieces build up in `out`. Cuts {2,
        // 5} in a wire of 7 bytes feed lengths 2, 3 and 2. A cut below the one before would make
        // `cut - from` wrap round to a huge length.
        decoder.Feed(std::string_view(wire).substr(from, cut - from), out.Data, out.Events);
        from = cut;
    }
    // The rest after the last cut; with no cuts this is the whole wire in one call.
    decoder.Feed(std::string_view(wire).substr(from), out.Data, out.Events);
    return out;
}

// ---------------------------------------------------------------------------
// Decoding: what a server sends, taken apart into data and commands.

struct TDecodeCase {
    const char* Name;
    // Wires and data that contain a zero byte need the `s` suffix in the table: a string made from
    // a plain literal would end at the first zero.
    std::string Wire;
    std::string Data;
    std::vector<TEvent> Events;
};

void PrintTo(const TDecodeCase& c, std::ostream* os) { *os << c.Name; }

class TelnetDecoder : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(TelnetDecoder, SameResultWhereverTheStreamIsCut)
{
    const TDecodeCase& c = GetParam();
    // The uncut result is checked first, so a failure here means wrong decoding as such, and a
    // failure only below means state lost at a cut.
    const TDecoded whole = Decode(c.Wire);
    EXPECT_EQ(whole.Data, c.Data);
    EXPECT_EQ(whole.Events, c.Events);

    // A TCP segment may end anywhere: after an IAC, inside a negotiation or a
    // sub-negotiation. Every single cut, and a byte at a time.
    for (std::size_t cut = 1; cut < c.Wire.size(); ++cut) {
        // Cuts run from 1 to size - 1, since 0 or size would only add an empty piece. The 5 bytes
        // of "K", IAC WILL 1, "K" are cut at 1, 2, 3 and 4, which covers the places after IAC and
        // after the verb.
        const TDecoded split = Decode(c.Wire, {cut});
        EXPECT_EQ(split.Data, c.Data) << "cut at " << cut;
        EXPECT_EQ(split.Events, c.Events) << "cut at " << cut;
    }
    // A wire of n bytes gets n - 1 cuts and so n pieces of one byte, which makes the decoder carry
    // its state over several calls in a row, not just one.
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.Wire.size(); ++cut)
        everyByte.push_back(cut);
    const TDecoded bytewise = Decode(c.Wire, everyByte);
    EXPECT_EQ(bytewise.Data, c.Data);
    EXPECT_EQ(bytewise.Events, c.Events);
}

// 50 bytes more than the decoder keeps. Its case expects the surplus to vanish, neither kept in
// the event nor turned into data, and the closing IAC SE still to be found, so that the "d" behind
// it is data again.
const std::string kLongPayload(telnet::TDecoder::kMaxPayload + 50, 'p');

// Literals are split, as in "\xFF" "b", because a hex escape swallows all hex digits that follow
// it. The comma is option 44 (0x2C) as a character. In the baud answer "e" is 101, the client's
// command 1 plus the 100 that RFC 2217 adds for replies, and 00 00 25 80 is 9600. In
// EscapedIacInsidePayload the run FF FF FF FF FF F0 is read from the left: two pairs give two data
// bytes, and the FF left over forms IAC SE with F0.
INSTANTIATE_TEST_SUITE_P(
    Telnet, TelnetDecoder,
    ::testing::Values(
        TDecodeCase{"PlainData", "US\x00\r\nOK"s, "US\x00\r\nOK"s, {}},
        TDecodeCase{"DoubledIacIsOneFF", "a\xFF\xFF" "b", "a\xFF" "b", {}},
        TDecodeCase{"RunOfFF", "\xFF\xFF\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF", {}},
        // Data bytes after an escaped 0xFF that look like command bytes stay data.
        TDecodeCase{"EscapedIacBeforeSeAndSb", "\xFF\xFF\xF0\xFF\xFF\xFA\xFF\xFF\xFB,", "\xFF\xF0\xFF\xFA\xFF\xFB,", {}},
        TDecodeCase{"NegotiationBetweenData", "K\xFF\xFB\x01K", "KK", {Negotiation(telnet::kWill, 1)}},
        TDecodeCase{"ServerOpening",  // what ser2net sends first
                    "\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x01\xFF\xFE\x01\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD,"s,
                    "",
                    {Negotiation(telnet::kWill, 3), Negotiation(telnet::kDo, 3), Negotiation(telnet::kWill, 1),
                     Negotiation(telnet::kDont, 1), Negotiation(telnet::kDo, 0), Negotiation(telnet::kWill, 0),
                     Negotiation(telnet::kDo, 44)}},
        TDecodeCase{"BaudAnswer", "\xFF\xFA,e\x00\x00\x25\x80\xFF\xF0"s, "", {Sub(44, "e\x00\x00\x25\x80"s)}},
        TDecodeCase{"ModemNoticeInsideData", "O\xFF\xFA,k\x30\xFF\xF0K", "OK", {Sub(44, "k\x30")}},
        TDecodeCase{"EscapedIacInsidePayload", "\xFF\xFA,e\x00\x00\xFF\xFF\xFF\xFF\xFF\xF0x"s, "x",
                    {Sub(44, "e\x00\x00\xFF\xFF"s)}},
        TDecodeCase{"SingleByteCommands", "a\xFF\xF1" "b\xFF\xF9" "c\xFF\xF3", "abc",
                    {Command(241), Command(249), Command(243)}},
        TDecodeCase{"StraySe", "a\xFF\xF0" "b", "ab", {Command(240)}},
        // A sub-negotiation broken off by another command ends there; nothing
        // of either becomes data.
        TDecodeCase{"SubNegotiationBrokenOff", "\xFF\xFA,k\xFF\xFB\x03z", "z",
                    {Sub(44, "k"), Negotiation(telnet::kWill, 3)}},
        TDecodeCase{"OverlongPayloadIsCut", "\xFF\xFA," + kLongPayload + "\xFF\xF0" "d", "d",
                    {Sub(44, kLongPayload.substr(0, telnet::TDecoder::kMaxPayload))}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Telnet, EscapeDoublesOnlyFFAndRoundTripsEveryValue)
{
    // The "x" already there must survive: Escape appends to its output and does not replace it.
    std::string wire = "x";
    telnet::Escape("a\xFF" "b\xFF\xFF", wire);
    EXPECT_EQ(wire, "xa\xFF\xFF" "b\xFF\xFF\xFF\xFF");

    // Two rounds, so that the first 0xFF has a byte after it. The 512 bytes hold two 0xFF, hence
    // 514 once escaped.
    const std::string all = AllByteValues() + AllByteValues();
    std::string escaped;
    telnet::Escape(all, escaped);
    EXPECT_EQ(escaped.size(), all.size() + 2);
    const TDecoded back = Decode(escaped);
    EXPECT_EQ(back.Data, all);
    // The values 240 to 254 look like commands but do not follow a lone IAC, so they must not
    // raise events.
    EXPECT_TRUE(back.Events.empty());
}

TEST(Telnet, ComPortCommandEscapesItsValue)
{
    // 65535 baud is 00 00 FF FF: each 0xFF of the value doubled, IAC SE intact.
    const std::string wire = telnet::ComPortCommand(telnet::kSetBaudRate, telnet::BaudRateValue(65535));
    // In order: IAC SB, option 44, command 1, the four value bytes grown to six by doubling, IAC
    // SE; 12 bytes in all. Doubling the framing bytes as well would leave the sub-negotiation
    // without an end.
    EXPECT_EQ(wire, "\xFF\xFA,\x01\x00\x00\xFF\xFF\xFF\xFF\xFF\xF0"s);
    // Decoding takes the doubling back: the command byte and then the four value bytes, five in
    // all.
    EXPECT_EQ(Decode(wire).Events, std::vector<TEvent>{Sub(44, "\x01\x00\x00\xFF\xFF"s)});
    EXPECT_EQ(telnet::BaudRateOf(telnet::BaudRateValue(9600)), 9600u);
    // Fixes the byte order, most significant first: 9600 is 0x2580. The round trip above would
    // also pass if both functions had the order reversed.
    EXPECT_EQ(telnet::BaudRateValue(9600), "\x00\x00\x25\x80"s);
}

TEST(Telnet, SettingsInWords)
{
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetBaudRate, telnet::BaudRateValue(19200)), "19200 baud");
    // The value is the raw byte 7, not the digit "7"; the baud rate above is a four-byte value
    // instead.
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetDataSize, "\x07"), "7 data bits");
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetParity, "\x01"), "no parity");
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetParity, "\x03"), "even parity");
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetStopSize, "\x02"), "2 stop bits");
    EXPECT_EQ(telnet::DescribeSetting(telnet::kSetControl, "\x03"), "hardware flow control");
}

// ---------------------------------------------------------------------------
// Option negotiation: answers without loops.

struct TOptionCase {
    const char* Name;
    std::vector<std::string> Before;  // "will N" / "do N": our own requests first
    std::uint8_t Verb;
    std::uint8_t Option;
    // Either empty or three bytes: IAC, the verb, the option.
    std::string Answer;
    telnet::TOptions::TState Local;   // afterwards, for Option
    telnet::TOptions::TState Remote;
};

void PrintTo(const TOptionCase& c, std::ostream* os) { *os << c.Name; }

class TelnetOptions : public ::testing::TestWithParam<TOptionCase> {};

TEST_P(TelnetOptions, AnswerAndState)
{
    const TOptionCase& c = GetParam();
    // This end performs BINARY and COM-PORT-OPTION, and lets the peer perform BINARY.
    telnet::TOptions options({telnet::kOptBinary, telnet::kOptComPort}, {telnet::kOptBinary});
    for (const std::string& request : c.Before) {
        // For "will 44" the blank is at 4, so the number is read from 5 on. Without a blank, npos
        // + 1 is 0 and stoi throws on the word.
        const std::uint8_t option = static_cast<std::uint8_t>(std::stoi(request.substr(request.find(' ') + 1)));
        // "will" offers to perform the option here, which concerns the local state; any other word
        // asks the peer to perform it, the remote state. The bytes these requests return are not
        // looked at; only their effect on the next answer counts.
        if (request.starts_with("will"))
            options.RequestLocal(option);
        else
            options.RequestRemote(option);
    }
    // Must come before the two state checks, which look at what this command left behind.
    EXPECT_EQ(options.Receive(c.Verb, c.Option), c.Answer);
    EXPECT_EQ(options.Local(c.Option), c.Local);
    EXPECT_EQ(options.Remote(c.Option), c.Remote);
}

using S = telnet::TOptions::TState;

// DO and DONT act on the local state, WILL and WONT on the remote one, and the other side stays
// Off. The same DO gives no answer when it grants our request, but WILL when it is unasked and the
// option is accepted. Refused marks a request of ours that the peer turned down; an unasked option
// that we decline stays Off. In the answers FB is WILL, FC WONT, FD DO and FE DONT, so FF FC 18
// says WONT 24.
INSTANTIATE_TEST_SUITE_P(
    Telnet, TelnetOptions,
    ::testing::Values(
        TOptionCase{"DoForOurRequestIsNotAnswered", {"will 44"}, telnet::kDo, 44, "", S::On, S::Off},
        TOptionCase{"DontForOurRequestIsARefusal", {"will 44"}, telnet::kDont, 44, "", S::Refused, S::Off},
        TOptionCase{"WillForOurRequestIsNotAnswered", {"do 0"}, telnet::kWill, 0, "", S::Off, S::On},
        TOptionCase{"WontForOurRequestIsARefusal", {"do 0"}, telnet::kWont, 0, "", S::Off, S::Refused},
        TOptionCase{"UnaskedDoOfAnAcceptedOption", {}, telnet::kDo, 0, "\xFF\xFB\x00"s, S::On, S::Off},
        TOptionCase{"UnaskedWillOfAnAcceptedOption", {}, telnet::kWill, 0, "\xFF\xFD\x00"s, S::Off, S::On},
        TOptionCase{"DoOfAnUnknownOptionIsRefused", {}, telnet::kDo, 24, "\xFF\xFC\x18", S::Off, S::Off},
        TOptionCase{"WillEchoIsRefused", {}, telnet::kWill, 1, "\xFF\xFE\x01", S::Off, S::Off},
        TOptionCase{"DontOfAnOptionOffIsNotAnswered", {}, telnet::kDont, 1, "", S::Off, S::Off}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Telnet, OptionSwitchedOffLaterIsAcknowledgedOnce)
{
    telnet::TOptions options({telnet::kOptBinary}, {});
    EXPECT_EQ(options.RequestLocal(telnet::kOptBinary), "\xFF\xFB\x00"s);
    EXPECT_EQ(options.RequestLocal(telnet::kOptBinary), "");  // asked already
    // The peer's consent completes our offer. Answering it with another WILL could start an
    // endless exchange.
    EXPECT_EQ(options.Receive(telnet::kDo, telnet::kOptBinary), "");
    // The option was on, so switching it off is a change and is confirmed with WONT; the repeat
    // below changes nothing and gets no answer.
    EXPECT_EQ(options.Receive(telnet::kDont, telnet::kOptBinary), "\xFF\xFC\x00"s);
    EXPECT_EQ(options.Receive(telnet::kDont, telnet::kOptBinary), "");
    EXPECT_EQ(options.Local(telnet::kOptBinary), S::Refused);
}

TEST(Telnet, RepeatedRequestsGetOneAnswerPerChangeOfState)
{
    // A peer that keeps asking (the flood of a server that never reads):
    // declined once, granted once, and nothing more for the same request.
    telnet::TOptions options({telnet::kOptBinary}, {});
    // 3000 requests leave nine bytes. Only the first round answers, so they stand in the order of
    // the calls: DONT 5, WONT 24, WILL 0.
    std::string answers;
    for (int i = 0; i < 1000; ++i) {
        answers += options.Receive(telnet::kWill, 5);
        answers += options.Receive(telnet::kDo, 24);
        answers += options.Receive(telnet::kDo, telnet::kOptBinary);
    }
    EXPECT_EQ(answers, "\xFF\xFE\x05\xFF\xFC\x18\xFF\xFB\x00"s);
    // A real change of state is still answered, every time it happens.
    EXPECT_EQ(options.Receive(telnet::kDont, telnet::kOptBinary), "\xFF\xFC\x00"s);
    // Being switched off does not bar an option: a later DO is granted again.
    EXPECT_EQ(options.Receive(telnet::kDo, telnet::kOptBinary), "\xFF\xFB\x00"s);
}

TEST(Telnet, ClientAnswersServerOpeningWithOneRefusal)
{
    // The client's offer, then what ser2net sends at connect: everything the
    // client asked for is granted, and the only answer it owes is "don't
    // echo".
    telnet::TOptions client({telnet::kOptBinary, telnet::kOptSuppressGoAhead, telnet::kOptComPort},
                            {telnet::kOptBinary, telnet::kOptSuppressGoAhead});
    // These calls record what was asked, so that the server's DO and WILL count as consent.
    // Without them the client would answer the accepted options with a WILL or DO of its own.
    client.RequestLocal(telnet::kOptComPort);
    client.RequestLocal(telnet::kOptBinary);
    client.RequestRemote(telnet::kOptBinary);
    client.RequestLocal(telnet::kOptSuppressGoAhead);
    client.RequestRemote(telnet::kOptSuppressGoAhead);
    const TDecoded opening =
        Decode("\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x01\xFF\xFE\x01\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD,"s);
    std::string answers;
    // The opening holds negotiations only, so verb and option are all that Receive needs. WILL 1
    // draws DONT 1; the DONT 1 after it concerns echo at this end, which is off already, and stays
    // unanswered like the grants.
    for (const TEvent& event : opening.Events)
        answers += client.Receive(event.Verb, event.Option);
    EXPECT_EQ(answers, "\xFF\xFE\x01");
    EXPECT_EQ(client.Local(telnet::kOptComPort), S::On);
    EXPECT_EQ(client.Local(telnet::kOptBinary), S::On);
    EXPECT_EQ(client.Remote(telnet::kOptBinary), S::On);
}

// ---------------------------------------------------------------------------
// Names of network ports.

struct TNameCase {
    const char* Name;
    std::string Text;
    bool Valid;
    // Kind, Host and Port are compared for valid names only; in the other rows they merely fill
    // the place.
    TNetPortKind Kind;
    std::string Host;
    std::uint16_t Port;
    std::string Why;  // part of the reason given for an invalid name
};

void PrintTo(const TNameCase& c, std::ostream* os) { *os << c.Name; }

class PortNames : public ::testing::TestWithParam<TNameCase> {};

TEST_P(PortNames, Parse)
{
    const TNameCase& c = GetParam();
    // Expected for the malformed names too: the scheme alone decides that a text means a network
    // port, so a mistake after it is reported as such.
    EXPECT_TRUE(IsNetPortName(c.Text));
    std::string why;
    const std::optional<TNetPortName> name = ParseNetPortName(c.Text, &why);
    // An ASSERT, since going on after a mismatch could read through an empty optional below.
    ASSERT_EQ(name.has_value(), c.Valid) << why;
    if (c.Valid) {
        EXPECT_EQ(name->Kind, c.Kind);
        EXPECT_EQ(name->Address.Host, c.Host);
        EXPECT_EQ(name->Address.Port, c.Port);
    } else {
        EXPECT_NE(why.find(c.Why), std::string::npos) << why;
        // Besides the particular reason, the message must show the form that is expected.
        EXPECT_NE(why.find("HOST:PORT"), std::string::npos) << why;
    }
}

constexpr auto kRaw = TNetPortKind::Raw;
constexpr auto kRfc = TNetPortKind::Rfc2217;

// The scheme is matched without regard to case. IPv6 brackets are taken off the host while a zone
// such as %eth0 stays. 65535 is the highest port and 65536 would be 0 in 16 bits, so the range has
// to be checked before narrowing. Anything but digits after the colon, "40x0" or "4000/", gets the
// range message. An IPv6 address without brackets is refused because its last colon could belong
// to the address or to the port.
INSTANTIATE_TEST_SUITE_P(
    NetPort, PortNames,
    ::testing::Values(TNameCase{"RawIpv4", "socket://127.0.0.1:4000", true, kRaw, "127.0.0.1", 4000, ""},
                      TNameCase{"Rfc2217Name", "rfc2217://serial-pi.lab:2217", true, kRfc, "serial-pi.lab", 2217, ""},
                      TNameCase{"SchemeInCapitals", "RFC2217://host:1", true, kRfc, "host", 1, ""},
                      TNameCase{"Ipv6InBrackets", "socket://[::1]:65535", true, kRaw, "::1", 65535, ""},
                      TNameCase{"Ipv6WithZone", "socket://[fe80::1%eth0]:7000", true, kRaw, "fe80::1%eth0", 7000, ""},
                      TNameCase{"NoPort", "socket://host", false, kRaw, "", 0, "no port given"},
                      TNameCase{"EmptyPort", "rfc2217://host:", false, kRaw, "", 0, "no port given"},
                      TNameCase{"NoHost", "socket://:4000", false, kRaw, "", 0, "no host given"},
                      TNameCase{"PortZero", "socket://host:0", false, kRaw, "", 0, "not in 1..65535"},
                      TNameCase{"PortTooLarge", "socket://host:65536", false, kRaw, "", 0, "not in 1..65535"},
                      TNameCase{"PortNotANumber", "socket://host:40x0", false, kRaw, "", 0, "not in 1..65535"},
                      TNameCase{"TrailingPath", "rfc2217://host:4000/", false, kRaw, "", 0, "not in 1..65535"},
                      TNameCase{"Ipv6WithoutBrackets", "socket://::1:4000", false, kRaw, "", 0, "in brackets"},
                      TNameCase{"Ipv6Unclosed", "socket://[::1:4000", false, kRaw, "", 0, "no closing ']'"},
                      TNameCase{"Ipv6NoPort", "socket://[::1]", false, kRaw, "", 0, "no port given"},
                      TNameCase{"BracketsAroundName", "socket://[host]:1", false, kRaw, "", 0, "not an IPv6 address"},
                      TNameCase{"BlankInHost", "socket://my host:1", false, kRaw, "", 0, "not a host name"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(NetPort, OtherNamesAreNoNetworkPorts)
{
    // Near misses count as well: one slash after "socket:" or another scheme is not enough.
    for (const char* name : {"/dev/ttyUSB0", "ttyS0", "COM3", "socket:/host:1", "tcp://host:1", ""})
        EXPECT_FALSE(IsNetPortName(name)) << name;
}

TEST(NetPort, AddressesShowIpv6InBrackets)
{
    // The brackets keep the address apart from the port. The extra parentheses are needed because
    // the preprocessor would split the macro argument at the comma inside the braces.
    EXPECT_EQ((THostPort{"::1", 4000}).ToString(), "[::1]:4000");
    EXPECT_EQ((THostPort{"127.0.0.1", 4000}).ToString(), "127.0.0.1:4000");
    // A listening address may ask for any free port.
    std::string why;
    EXPECT_TRUE(ParseHostPort("127.0.0.1:0", true, &why)) << why;
    // The same text is refused once port 0 is not allowed, as for an address to connect to. The
    // reason is optional and left out here.
    EXPECT_FALSE(ParseHostPort("127.0.0.1:0", false));
}

}  // namespace
