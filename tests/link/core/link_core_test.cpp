// The wait that every link runs (RunWaitForString) and its pattern matcher,
// on the scripted link's virtual clock: matching rules, the deadline rule,
// time-out lengths, what stays in the input store, one byte per pass.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_core.h"
#include "scripted_link.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Matching: the same table through the bare matcher and through a wait over
// a store that holds the input.

struct TMatchCase {
    const char* Name;
    std::string Pattern;
    bool IgnoreCase;
    std::string Input;
    bool Found;
    std::string LeftOver; // what a wait leaves in the store
};

void PrintTo(const TMatchCase& c, std::ostream* os) { *os << c.Name; }

const TMatchCase kMatchCases[] = {
    {"Exact", "OK", true, "OK", true, ""},
    {"LowerCaseInput", "OK", true, "ok", true, ""},
    {"MixedCaseInput", "OK", true, "oK", true, ""},
    {"LowerCasePattern", "ok", true, "OK", true, ""},
    {"SecondOStartsAgain", "OK", true, "OOK", true, ""},
    {"BytesBeforeAreDropped", "OK", true, "xyzOK", true, ""},
    {"BytesAfterStay", "OK", true, "OKK\x00z"s, true, "K\x00z"s},
    {"ByteBetweenBreaksMatch", "OK", true, "OxK", false, ""},
    {"NoLongerSelfOverlap", "aab", false, "aaab", false, ""},
    {"SelfOverlapFromScratch", "aab", false, "aab", true, ""},
    {"CaseFlagFoldsK", "K", true, "k", true, ""},
    {"NoCaseFlagKeepsK", "K", false, "k", false, ""},
    {"NoCaseFlagExact", "K", false, "xK", true, ""},
    {"UmlautNotFoldedDown", "\xC4", true, "\xE4", false, ""},
    {"UmlautNotFoldedUp", "\xE4", true, "\xC4", false, ""},
    {"HighByteExact", "\x80", false, "\x7F\x80\x81", true, "\x81"},
    {"AtSignIsNoLetter", "@", true, "`", false, ""}, // 0x40 / 0x60 sit next to A-Z / a-z
    {"NulPattern", "\x00"s, false, "0\x00x"s, true, "x"},
    {"NulPatternNotMatchedByZeroDigit", "\x00"s, false, "0", false, ""},
};

class MatchTable : public ::testing::TestWithParam<TMatchCase> {};

TEST_P(MatchTable, MatcherFindsThePatternOnlyWhereTheRulesSay)
{
    const TMatchCase& c = GetParam();
    TPatternMatcher matcher(c.Pattern, c.IgnoreCase);
    bool found = false;
    for (char byte : c.Input)
        if (matcher.Feed(static_cast<std::uint8_t>(byte))) {
            found = true;
            break;
        }
    EXPECT_EQ(found, c.Found);
}

TEST_P(MatchTable, WaitTakesBytesUpToTheMatchAndLeavesTheRest)
{
    const TMatchCase& c = GetParam();
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive(c.Input, 0);
    EXPECT_EQ(link.WaitForString(c.Pattern, 1, true, c.IgnoreCase), c.Found);
    EXPECT_EQ(link.PendingInput(), c.LeftOver);
}

INSTANTIATE_TEST_SUITE_P(LinkCore, MatchTable, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(LinkCore, MatcherKeepsMatchingAfterAHit)
{
    // A wait makes a fresh matcher, but a matcher fed on must find the next
    // occurrence too, not stay "found".
    TPatternMatcher matcher("K", false);
    EXPECT_TRUE(matcher.Feed('K'));
    EXPECT_FALSE(matcher.Feed('x'));
    EXPECT_TRUE(matcher.Feed('K'));
}

// ---------------------------------------------------------------------------
// Time-outs: a wait of t ticks ends after more than t x 55 ms and at most
// (t + 1) x 55 ms, wherever in a tick it starts.

struct TTimeoutCase {
    int Ticks;
    std::int64_t StartMs;
};

class TimeoutTable : public ::testing::TestWithParam<TTimeoutCase> {};

TEST_P(TimeoutTable, WaitWithoutMatchEndsWithinItsTickWindow)
{
    const auto [ticks, startMs] = GetParam();
    TScriptedLink link(startMs);
    link.SetOpen(true);
    link.Arrive("noise", startMs + 1); // taken and dropped; no effect on the length
    EXPECT_FALSE(link.WaitForString("OK", ticks, true, true));
    const std::int64_t elapsed = link.Now() - startMs;
    EXPECT_GT(elapsed, ticks * 55);
    EXPECT_LE(elapsed, (ticks + 1) * 55);
    EXPECT_EQ(link.PendingInput(), "");
}

INSTANTIATE_TEST_SUITE_P(LinkCore, TimeoutTable,
                         ::testing::Values(TTimeoutCase{1, 0}, TTimeoutCase{1, 1},
                                           TTimeoutCase{1, 54}, TTimeoutCase{50, 0},
                                           TTimeoutCase{50, 27}, TTimeoutCase{50, 54},
                                           TTimeoutCase{100, 0}, TTimeoutCase{100, 54},
                                           TTimeoutCase{100, 123'456'789}),
                         [](const auto& info) {
                             return std::to_string(info.param.Ticks) + "TicksFrom" +
                                    std::to_string(info.param.StartMs);
                         });

// ---------------------------------------------------------------------------
// The deadline rule: the wait is over when the tick number passes start tick
// + t; what has arrived by the time it wakes there still counts, what comes
// later does not.

struct TDeadlineCase {
    const char* Name;
    std::int64_t StartMs;
    std::int64_t KArrivesMs; // "O" arrives at StartMs
    bool Found;
    std::int64_t EndsMs;
};

void PrintTo(const TDeadlineCase& c, std::ostream* os) { *os << c.Name; }

class DeadlineTable : public ::testing::TestWithParam<TDeadlineCase> {};

TEST_P(DeadlineTable, PatternCountsWhenItHasArrivedByTheGiveUpTime)
{
    const TDeadlineCase& c = GetParam();
    TScriptedLink link(c.StartMs);
    link.SetOpen(true);
    link.Arrive("O", c.StartMs);
    link.Arrive("K", c.KArrivesMs);
    EXPECT_EQ(link.WaitForString("OK", 1, true, true), c.Found);
    // The wait stops at the match (or at the give-up time), never later.
    EXPECT_EQ(link.Now(), c.EndsMs);
}

INSTANTIATE_TEST_SUITE_P(
    LinkCore, DeadlineTable,
    ::testing::Values(TDeadlineCase{"AtOnce", 0, 0, true, 0},
                      TDeadlineCase{"InTheStartTick", 0, 54, true, 54},
                      TDeadlineCase{"LastMsOfTheDeadlineTick", 0, 109, true, 109},
                      // The wait wakes at 110 for its last look and finds it.
                      TDeadlineCase{"AtTheGiveUpTime", 0, 110, true, 110},
                      TDeadlineCase{"AfterTheGiveUpTime", 0, 111, false, 110},
                      TDeadlineCase{"LateStartLastMs", 54, 109, true, 109},
                      TDeadlineCase{"LateStartAfterTheGiveUpTime", 54, 111, false, 110}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(LinkCore, PatternThatCameInTimeCountsAfterSlowEventHandling)
{
    // The front end's event handling can outlast the deadline while the
    // answer already waits in the store: it came in time, and counts.
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive("xOK", 0);
    link.OnProcessEvents([&] { link.Advance(200); });
    EXPECT_TRUE(link.WaitForString("OK", 1, true, true));
    EXPECT_EQ(link.PendingInput(), "");
}

// A port whose bytes can wait below its store (in the OS) until it looks,
// and whose sleep can overshoot: the process was stopped (SIGSTOP, a
// suspended laptop) while the device's answer came.
class TStoppedProcessBackend final : public TWaitBackend {
public:
    std::int64_t Now = 0;
    std::string Store;
    std::string BelowTheStore;  // arrived, not yet read by the port
    std::int64_t Overshoot = 0; // how far past its end a sleep runs
    int Sleeps = 0;

    std::int64_t NowMs() override { return Now; }
    std::optional<std::uint8_t> TakeByte() override
    {
        if (Store.empty())
            return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(Store.front());
        Store.erase(0, 1);
        return byte;
    }
    void ProcessPendingEvents() override {}
    void WaitForInput(std::int64_t untilMs, bool) override
    {
        ++Sleeps;
        Now = untilMs + Overshoot;
    }
    void CollectArrived() override
    {
        Store += BelowTheStore;
        BelowTheStore.clear();
    }
};

TEST(LinkCore, AnswerThatCameWhileTheProcessWasStoppedCounts)
{
    TStoppedProcessBackend io;
    io.BelowTheStore = "K";
    io.Overshoot = 4000;
    EXPECT_TRUE(RunWaitForString(io, "K", 50, true, true));
    EXPECT_EQ(io.Sleeps, 1);
    EXPECT_EQ(io.Store, "");
}

TEST(LinkCore, LastLookFindsNothingIsATimeOutAndTakesWhatItSaw)
{
    TStoppedProcessBackend io;
    io.BelowTheStore = "xO";
    io.Overshoot = 4000;
    EXPECT_FALSE(RunWaitForString(io, "OK", 50, true, true));
    EXPECT_EQ(io.Store, "");
}

TEST(LinkCore, LastLookLeavesTheBytesAfterTheMatch)
{
    TStoppedProcessBackend io;
    io.BelowTheStore = "OKz";
    EXPECT_TRUE(RunWaitForString(io, "OK", 1, false, true));
    EXPECT_EQ(io.Store, "z");
}

// ---------------------------------------------------------------------------
// Passes: one byte each, the front end's events between them when
// responsive, no sleeping while bytes wait, waking as soon as a byte comes.

TEST(LinkCore, ResponsiveWaitTakesOneBytePerPassWithEventsBetween)
{
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive("abcOKz", 0);
    std::vector<std::size_t> storeSizes;
    link.OnProcessEvents([&] { storeSizes.push_back(link.PendingInput().size()); });

    EXPECT_TRUE(link.WaitForString("OK", 50, true, true));
    // After a, b, c and O; none after the K that completed the pattern.
    EXPECT_EQ(storeSizes, (std::vector<std::size_t>{5, 4, 3, 2}));
    EXPECT_EQ(link.Now(), 0) << "slept although bytes were waiting";
    EXPECT_EQ(link.PendingInput(), "z");
}

TEST(LinkCore, PlainWaitLeavesTheFrontEndAlone)
{
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive("xOK", 0);
    EXPECT_TRUE(link.WaitForString("OK", 1, false, true));
    EXPECT_FALSE(link.WaitForString("OK", 1, false, true));
    EXPECT_EQ(link.ProcessEventsCalls(), 0);
}

TEST(LinkCore, WaitWakesWhenTheByteArrives)
{
    TScriptedLink link;
    link.SetOpen(true);
    link.Arrive("K", 1234);
    EXPECT_TRUE(link.WaitForString("K", 50, true, true));
    EXPECT_EQ(link.Now(), 1234);
}

} // namespace
