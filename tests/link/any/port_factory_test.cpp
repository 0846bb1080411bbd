// The port factory: the port a front end gets is a serial or a network port
// by the name it is given (or the prompt answers); checked against a
// simulated device on a pty and behind the simulator's network front.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port_factory.h"
#include "devsim.h"
#include "devsim_net.h"
#include "link_messages.h"
#include "wire_format.h"

namespace {

constexpr int kTicks = 40;   // generous: a healthy device answers at once

// One handshake request and its reply: the device at the other end of the
// port's name answers.
bool DeviceAnswers(TPortEngine& port)
{
    port.SetOpen(true);
    port.PutString(wire::kContactRequest);
    return port.WaitForString(wire::kContactReply, kTicks, false, false);
}

struct TKindCase {
    const char* Name;
    bool Network;
};

class PortFactoryKind : public ::testing::TestWithParam<TKindCase> {};

// The name picks the kind, also when it comes from the prompt.
TEST_P(PortFactoryKind, ReachesTheDeviceTheNameGivesFromThePrompt)
{
    TDeviceSimulator local;
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Rfc2217);
    const std::string name = GetParam().Network ? server.PortName() : local.SlavePath();
    int asked = 0;
    const auto port = MakePort({}, [&](const std::vector<TPortInfo>&) -> std::optional<std::string> {
        ++asked;
        return name;
    });
    ASSERT_TRUE(DeviceAnswers(*port));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(port->PortName(), name);
    EXPECT_EQ(server.ConnectionsServed(), GetParam().Network ? 1 : 0);
    EXPECT_EQ(local.Report().HandshakeRequests, GetParam().Network ? 0 : 1);
    // Closed and opened again: the name chosen holds, no second question.
    port->SetOpen(false);
    ASSERT_TRUE(DeviceAnswers(*port));
    EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortFactoryKind,
                         ::testing::Values(TKindCase{"Serial", false}, TKindCase{"Network", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A new name takes effect at the next open, with a port of its own kind.
TEST(PortFactory, NewNameOfTheOtherKindAtTheNextOpen)
{
    TDeviceSimulator local;
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Raw);
    const auto port = MakePort(local.SlavePath());
    ASSERT_TRUE(DeviceAnswers(*port));
    port->SetOpen(false);
    port->SetPortName(server.PortName());
    ASSERT_TRUE(DeviceAnswers(*port));
    EXPECT_EQ(server.ConnectionsServed(), 1);
    EXPECT_EQ(local.Report().HandshakeRequests, 1);
}

TEST(PortFactory, NothingChosenAndClosedPortFailAsALocalPortDoes)
{
    const auto cancelled = MakePort({}, [](const std::vector<TPortInfo>&) { return std::optional<std::string>(); });
    try {
        cancelled->SetOpen(true);
        FAIL() << "opened with no port chosen";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), kNoPortChosen);
        EXPECT_EQ(error.Kind(), TLinkErrorKind::NoPortChosen);
    }
    const auto never = MakePort({});
    try {
        never->PutString("US");
        FAIL() << "put on a port never opened";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), kNotOpen);
        EXPECT_EQ(error.Kind(), TLinkErrorKind::NotOpen);
    }
}

// The front end's token is the port's cancel: requested before the port
// is opened (Ctrl-C while the job starts), it stops the first put.
TEST(PortFactory, CancelOfTheFrontEndsTokenReachesThePort)
{
    TDeviceSimulator local;
    const auto token = std::make_shared<TCancelToken>();
    const auto port = MakePort(local.SlavePath());
    port->SetCancelToken(token);
    token->Request();
    EXPECT_THROW(DeviceAnswers(*port), TCommandCancelled);
    token->Clear();
    EXPECT_TRUE(DeviceAnswers(*port));
}

} // namespace
