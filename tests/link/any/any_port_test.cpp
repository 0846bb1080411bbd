// TAnyPort: the port a front end holds is a serial or a network port by the
// name it is given; checked against a simulated device on a pty and behind
// the simulator's network front.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "any_port.h"
#include "devsim.h"
#include "devsim_net.h"
#include "link_messages.h"
#include "wire_format.h"

namespace {

constexpr int kTicks = 40;   // generous: a healthy device answers at once

// One handshake request and its reply: the device at the other end of the
// port's name answers.
bool DeviceAnswers(TAnyPort& port)
{
    port.SetOpen(true);
    port.PutString(wire::kContactRequest);
    return port.WaitForString(wire::kContactReply, kTicks, false, false);
}

struct TKindCase {
    const char* Name;
    bool Network;
};

class AnyPortKind : public ::testing::TestWithParam<TKindCase> {};

// The name picks the kind, also when it comes from the prompt.
TEST_P(AnyPortKind, ReachesTheDeviceTheNameGivesFromThePrompt)
{
    TDeviceSimulator local;
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Rfc2217);
    const std::string name = GetParam().Network ? server.PortName() : local.SlavePath();
    int asked = 0;
    TAnyPort port([&](const std::vector<TPortInfo>&) -> std::optional<std::string> {
        ++asked;
        return name;
    });
    ASSERT_TRUE(DeviceAnswers(port));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(port.PortName(), name);
    EXPECT_EQ(server.ConnectionsServed(), GetParam().Network ? 1 : 0);
    EXPECT_EQ(local.Report().HandshakeRequests, GetParam().Network ? 0 : 1);
    // Closed and opened again: the name chosen holds, no second question.
    port.SetOpen(false);
    ASSERT_TRUE(DeviceAnswers(port));
    EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyPortKind,
                         ::testing::Values(TKindCase{"Serial", false}, TKindCase{"Network", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A new name takes effect at the next open, with a port of its own kind.
TEST(AnyPort, NewNameOfTheOtherKindAtTheNextOpen)
{
    TDeviceSimulator local;
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Raw);
    TAnyPort port;
    port.SetPortName(local.SlavePath());
    ASSERT_TRUE(DeviceAnswers(port));
    port.SetOpen(false);
    port.SetPortName(server.PortName());
    ASSERT_TRUE(DeviceAnswers(port));
    EXPECT_EQ(server.ConnectionsServed(), 1);
    EXPECT_EQ(local.Report().HandshakeRequests, 1);
}

TEST(AnyPort, NothingChosenAndClosedPortFailAsALocalPortDoes)
{
    TAnyPort cancelled([](const std::vector<TPortInfo>&) { return std::optional<std::string>(); });
    try {
        cancelled.SetOpen(true);
        FAIL() << "opened with no port chosen";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), kNoPortChosen);
    }
    TAnyPort never;
    try {
        never.PutString("US");
        FAIL() << "put on a port never opened";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), kNotOpen);
    }
}

// A cancel that comes before the port of either kind exists (Ctrl-C while
// the job starts) reaches the port made at the open.
TEST(AnyPort, CancelBeforeTheFirstOpenReachesThePortMadeThen)
{
    TDeviceSimulator local;
    TAnyPort port;
    port.SetPortName(local.SlavePath());
    port.RequestCancel();
    EXPECT_THROW(DeviceAnswers(port), TCommandCancelled);
    port.ClearCancel();
    EXPECT_TRUE(DeviceAnswers(port));
}

} // namespace
