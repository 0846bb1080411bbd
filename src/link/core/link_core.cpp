#include "link_core.h"

std::int64_t SteadyClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TPatternMatcher::TPatternMatcher(std::string_view pattern, bool ignoreCase)
    : Pattern_(pattern), IgnoreCase_(ignoreCase)
{
    for (char& c : Pattern_)
        c = static_cast<char>(Fold(static_cast<std::uint8_t>(c)));
}

bool TPatternMatcher::Feed(std::uint8_t byte)
{
    if (Pattern_.empty())
        return true;
    const std::uint8_t folded = Fold(byte);
    if (Matched_ >= Pattern_.size())
        Matched_ = 0;
    if (folded == static_cast<std::uint8_t>(Pattern_[Matched_])) {
        ++Matched_;
    } else {
        Matched_ = folded == static_cast<std::uint8_t>(Pattern_[0]) ? 1 : 0;
    }
    return Matched_ == Pattern_.size();
}

bool RunWaitForString(TWaitBackend& io, std::string_view pattern, int timeoutTicks,
                      bool responsive, bool ignoreCase)
{
    const std::int64_t deadline = TickOf(io.NowMs()) + timeoutTicks;
    const std::int64_t giveUpAtMs = FirstMsAfterTick(deadline);
    TPatternMatcher matcher(pattern, ignoreCase);

    for (;;) {
        const std::optional<std::uint8_t> byte = io.TakeByte();
        if (byte && matcher.Feed(*byte))
            return true;
        if (TickOf(io.NowMs()) > deadline)
            break;
        if (responsive)
            io.ProcessPendingEvents();
        // Only sleep when the store is empty: one byte per pass, but no pause
        // between passes while bytes are waiting.
        if (!byte)
            io.WaitForInput(giveUpAtMs, responsive);
    }
    // The last look: what arrived while the wait could not look (asleep past
    // the deadline, stopped, busy with events) may have come in time.
    // Bounded, so that a peer that never stops sending cannot hold it.
    io.CollectArrived();
    for (std::size_t taken = 0; taken < kLastLookLimit; ++taken) {
        const std::optional<std::uint8_t> byte = io.TakeByte();
        if (!byte)
            break;
        if (matcher.Feed(*byte))
            return true;
    }
    return false;
}
