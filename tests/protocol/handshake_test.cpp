// The connection handshake on the scripted link: "US" out, "OK" (any case)
// back within one tick, up to 1000 attempts, input never cleared.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_protocol.h"
#include "protocol_fixture.h"
#include "scripted_link.h"

namespace {

using vessaro_test::TRecordingObserver;

std::string Repeat(std::string_view text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

struct THandshakeCase {
    const char* Name;
    std::optional<std::string> Reply; // to every "US"
    std::int64_t ReplyDelayMs;
    int Attempts; // "US" sent before the outcome
    bool Contact;
};

void PrintTo(const THandshakeCase& c, std::ostream* os) { *os << c.Name; }

const THandshakeCase kHandshakeCases[] = {
    {"UpperCase", "OK", 0, 1, true},
    {"LowerCase", "ok", 0, 1, true},
    {"CapitalO", "Ok", 0, 1, true},
    {"CapitalK", "oK", 0, 1, true},
    {"DoubledO", "OOK", 0, 1, true},
    {"NoiseFirst", std::string("\x00\xFFxyz", 5) + "OK", 0, 1, true},
    {"WithinTheTick", "OK", 54, 1, true},
    // Sent at 0, its wait gives up at 110; the reply reaches the second
    // attempt's wait (110..220) and counts there.
    {"LateReplyCountsInTheNextAttempt", "OK", 130, 2, true},
    {"ByteBetween", "OxK", 0, 1000, false},
    {"Reversed", "KO", 0, 1000, false},
    {"Silent", std::nullopt, 0, 1000, false},
};

class HandshakeTable : public ::testing::TestWithParam<THandshakeCase> {};

TEST_P(HandshakeTable, ContactOnlyOnAWholeOKWithinOneAttempt)
{
    const THandshakeCase& c = GetParam();
    TScriptedLink link;
    TFakeDevice device(link, {.Reply = c.Reply, .ReplyDelayMs = c.ReplyDelayMs});
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    EXPECT_EQ(protocol.ConnectDevice(), !c.Contact);

    EXPECT_EQ(link.PutBytes(), Repeat("US", c.Attempts));
    EXPECT_EQ(observer.Lines, std::vector<std::string>{c.Contact ? "Verbindung mit Vessaro"
                                                                 : "TimeOut, keine Verbindung"});
    EXPECT_EQ(protocol.Outcome().Kind, c.Contact ? TOutcome::Pending : TOutcome::NoContact);
    EXPECT_TRUE(link.IsOpen());
    EXPECT_EQ(link.CloseCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeTable, ::testing::ValuesIn(kHandshakeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Handshake, EachAttemptIsOneStringAndOneOneTickWait)
{
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    EXPECT_TRUE(protocol.ConnectDevice());

    const auto& puts = link.Puts();
    ASSERT_EQ(puts.size(), 2000u);
    EXPECT_EQ(link.WaitCalls(), 1000);
    for (std::size_t i = 0; i < puts.size(); i += 2) {
        EXPECT_FALSE(puts[i].ViaPutChar) << "\"US\" goes out in one PutString";
        EXPECT_EQ(puts[i].AtMs, puts[i + 1].AtMs);
        if (i >= 2) {
            const std::int64_t attempt = puts[i].AtMs - puts[i - 2].AtMs;
            ASSERT_GT(attempt, 55) << "attempt " << i / 2;
            ASSERT_LE(attempt, 110) << "attempt " << i / 2;
        }
    }
    EXPECT_GT(link.Now(), 55'000);
    EXPECT_LE(link.Now(), 110'000);
    EXPECT_EQ(link.OpenCalls(), 1);
}

TEST(Handshake, ReplySplitAcrossTwoAttemptsIsLostInBoth)
{
    // "O" at the end of the first attempt's wait, "K" early in the second:
    // each wait matches afresh, so neither makes contact; the third "US" is
    // answered whole.
    TScriptedLink link;
    int requests = 0;
    link.OnPut([&](std::uint8_t byte, std::int64_t atMs) {
        if (byte != 'S')
            return;
        ++requests;
        if (requests == 1) {
            link.Arrive("O", atMs + 100);
            link.Arrive("K", atMs + 115);
        } else if (requests == 3) {
            link.Arrive("OK", atMs);
        }
    });
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    EXPECT_FALSE(protocol.ConnectDevice());
    EXPECT_EQ(link.PutBytes(), "USUSUS");
    EXPECT_EQ(link.PendingInput(), "");
}

TEST(Handshake, LeftOverOKMakesContactBeforeTheDeviceAnswers)
{
    // A late "OK" from an earlier command is still in the store: nothing
    // clears it, so the first attempt takes it.
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive("OK", 0);
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    EXPECT_FALSE(protocol.ConnectDevice());
    EXPECT_EQ(link.PutBytes(), "US");
    EXPECT_EQ(link.Now(), 0);
}

TEST(Handshake, RepliesAfterContactAreLeftInTheStore)
{
    // The handshake drops nothing; only the transfer that follows does.
    TScriptedLink link;
    TFakeDevice device(link, {.Reply = "OKxK"});
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    EXPECT_FALSE(protocol.ConnectDevice());
    EXPECT_EQ(link.PendingInput(), "xK");
    EXPECT_EQ(link.DiscardCalls(), 0);
}

TEST(Handshake, OpenErrorPassesOutWithNothingLoggedOrSent)
{
    TScriptedLink link;
    link.FailOpen("ie_BadId - Specified comport doesn't exist");
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);

    try {
        protocol.ConnectDevice();
        FAIL() << "no error";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "ie_BadId - Specified comport doesn't exist");
    }
    EXPECT_TRUE(observer.Lines.empty());
    EXPECT_TRUE(link.Puts().empty());
    EXPECT_FALSE(link.IsOpen());

    // The next command opens again and goes on as usual.
    TFakeDevice device(link);
    EXPECT_FALSE(protocol.ConnectDevice());
    EXPECT_EQ(link.OpenCalls(), 2);
}

TEST(Handshake, CancelDuringAWaitPassesOut)
{
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    link.OnProcessEvents([&] {
        if (link.Puts().size() >= 6)
            throw TCommandCancelled();
    });

    EXPECT_THROW(protocol.ConnectDevice(), TCommandCancelled);
    EXPECT_TRUE(observer.Lines.empty());
    EXPECT_EQ(link.PutBytes(), "USUSUS");
}

} // namespace
