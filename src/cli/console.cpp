#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "terminal.h"

namespace {

// Enough for the eye, and it keeps an unpaced upload (hundreds of sectors in
// a fraction of a second) from spending its time redrawing.
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kDefaultTerminalWidth = 80;

void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;   // a closed or full output: nothing sensible is left to do with the text
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The first `width` characters of `text`, not cutting a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, std::size_t width)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == width)
                return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

std::size_t TerminalWidth()
{
    return TerminalColumns(kDefaultTerminalWidth);
}

std::string FormatRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond < 10000.0)
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    else
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1000.0);
    return text;
}

std::string FormatDuration(double seconds)
{
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

} // namespace

std::size_t Utf8Length(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string PadRight(std::string_view text, std::size_t width)
{
    std::string padded(text);
    const std::size_t length = Utf8Length(text);
    if (length < width)
        padded.append(width - length, ' ');
    return padded;
}

TConsole::TConsole(TSettings settings) : Settings_(settings) {}

TConsole::~TConsole()
{
    EndProgress();
}

TConsole::TSettings TConsole::ForThisProcess(bool quiet, bool verbose)
{
    TSettings settings;
    settings.Quiet = quiet;
    settings.ShowProgress = !quiet && IsTerminal(TStdStream::Err);
    settings.SharedTerminal = settings.ShowProgress && IsTerminal(TStdStream::Out);
    // A log on another terminal (a second window, a serial console) is kept
    // whole: only where the bar and the lines share one screen would 488
    // sector lines scroll the bar away.
    settings.FoldSectorLines = settings.SharedTerminal && !verbose && ShareOneTerminal();
    return settings;
}

void TConsole::Log(std::string_view prefix, std::string_view line)
{
    if (Settings_.Quiet || !Settings_.LogLines)
        return;
    std::string text;
    if (!prefix.empty()) {
        text.append(prefix);
        text.append(": ");
    }
    text.append(line);
    text.push_back('\n');

    const std::lock_guard lock(Mutex_);
    if (Settings_.SharedTerminal && LinesDrawn_ > 0) {
        Erase();
        WriteAll(STDOUT_FILENO, text);
        Draw(true);
    } else {
        WriteAll(STDOUT_FILENO, text);
    }
}

void TConsole::LogSectorOk(std::string_view prefix, std::string_view line)
{
    if (!Settings_.FoldSectorLines)
        Log(prefix, line);
}

void TConsole::Error(std::string_view message)
{
    Errors({std::string(message)});
}

void TConsole::Errors(const std::vector<std::string>& messages)
{
    std::string text;
    for (const auto& message : messages)
        text.append("vessaro-flash: ").append(message).append("\n");

    const std::lock_guard lock(Mutex_);
    const bool redraw = LinesDrawn_ > 0;
    if (redraw)
        Erase();
    WriteAll(STDERR_FILENO, text);
    if (redraw)
        Draw(true);
}

void TConsole::Print(std::string_view text)
{
    if (Settings_.Quiet)
        return;
    const std::lock_guard lock(Mutex_);
    WriteAll(STDOUT_FILENO, text);
}

void TConsole::StartProgress(std::vector<std::string> names)
{
    if (!Settings_.ShowProgress)
        return;
    const std::lock_guard lock(Mutex_);
    Slots_.clear();
    NameWidth_ = 0;
    for (auto& name : names) {
        NameWidth_ = std::max(NameWidth_, Utf8Length(name));
        TSlot slot;
        slot.Name = std::move(name);
        Slots_.push_back(std::move(slot));
    }
    Draw(true);
}

void TConsole::UpdateProgress(std::size_t slot, const TTransferProgress& progress)
{
    const std::lock_guard lock(Mutex_);
    if (slot >= Slots_.size())
        return;
    TSlot& s = Slots_[slot];
    if (!s.Started) {
        s.Started = true;
        s.StartTime = TClock::now();
    }
    s.Status.clear();
    s.Progress = progress;
    Draw(progress.BytesTotal != 0 && progress.BytesQueued >= progress.BytesTotal);
}

std::size_t TConsole::AddProgress(std::string name)
{
    const std::lock_guard lock(Mutex_);
    std::size_t slot = 0;
    while (slot < Slots_.size() && Slots_[slot].Shown)
        ++slot;
    if (slot == Slots_.size())
        Slots_.emplace_back();
    Slots_[slot] = TSlot{};
    Slots_[slot].Name = std::move(name);
    NameWidth_ = std::max(NameWidth_, Utf8Length(Slots_[slot].Name));
    if (Settings_.ShowProgress)
        Draw(true);
    return slot;
}

void TConsole::RemoveProgress(std::size_t slot)
{
    const std::lock_guard lock(Mutex_);
    if (slot >= Slots_.size())
        return;
    Slots_[slot].Shown = false;
    if (Settings_.ShowProgress)
        Draw(true);
}

void TConsole::SetStatus(std::size_t slot, std::string_view status)
{
    const std::lock_guard lock(Mutex_);
    if (slot >= Slots_.size())
        return;
    Slots_[slot].Status = std::string(status);
    Draw(true);
}

void TConsole::EndProgress()
{
    const std::lock_guard lock(Mutex_);
    if (LinesDrawn_ > 0)
        Erase();
    Slots_.clear();
}

std::string TConsole::RenderLine(const TSlot& slot, TClock::time_point now, std::size_t width) const
{
    std::string line;
    if (!slot.Name.empty())
        line = PadRight(slot.Name, NameWidth_ + 2);

    if (!slot.Status.empty() || !slot.Started || slot.Progress.BytesTotal == 0) {
        line += slot.Status;
    } else {
        const auto& p = slot.Progress;
        const double fraction = std::min(1.0, static_cast<double>(p.BytesQueued) / static_cast<double>(p.BytesTotal));
        const auto filled = static_cast<std::size_t>(fraction * kBarWidth);
        line += '[';
        line.append(filled, '#');
        line.append(kBarWidth - filled, '.');
        line += ']';

        const double seconds = std::chrono::duration<double>(now - slot.StartTime).count();
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, " %3d%%  %zu/%zu B", static_cast<int>(fraction * 100.0), p.BytesQueued,
                      p.BytesTotal);
        line += numbers;
        // The rate needs a little history before it means anything.
        if (seconds > 0.2 && p.BytesQueued > 0) {
            const double rate = static_cast<double>(p.BytesQueued) / seconds;
            line += "  " + FormatRate(rate);
            line += "  " + FormatDuration(static_cast<double>(p.BytesTotal - p.BytesQueued) / rate) + " left";
        }
    }
    // A line that wraps would break the cursor arithmetic of the redraw.
    return std::string(Utf8Prefix(line, width > 1 ? width - 1 : width));
}

void TConsole::Draw(bool force)
{
    if (!Settings_.ShowProgress)
        return;
    const auto shown = static_cast<std::size_t>(
        std::count_if(Slots_.begin(), Slots_.end(), [](const TSlot& slot) { return slot.Shown; }));
    if (shown == 0) {
        if (LinesDrawn_ > 0)
            Erase();
        return;
    }
    const auto now = TClock::now();
    if (!force && LinesDrawn_ > 0 && now - LastDraw_ < kRedrawInterval)
        return;
    LastDraw_ = now;

    const std::size_t width = TerminalWidth();
    // The cursor rests at the end of the block's last line: go back to the
    // start of its first line and write every line afresh.
    std::string text = "\r";
    if (LinesDrawn_ > 1)
        text += "\033[" + std::to_string(LinesDrawn_ - 1) + "A";
    // Fewer lines than last time: the surplus is cleared below the block.
    bool first = true;
    for (const TSlot& slot : Slots_) {
        if (!slot.Shown)
            continue;
        if (!first)
            text += '\n';
        first = false;
        text += "\033[K";
        text += RenderLine(slot, now, width);
    }
    if (shown < LinesDrawn_)
        text += "\033[J";
    WriteAll(STDERR_FILENO, text);
    LinesDrawn_ = shown;
}

void TConsole::Erase()
{
    std::string text = "\r";
    if (LinesDrawn_ > 1)
        text += "\033[" + std::to_string(LinesDrawn_ - 1) + "A";
    text += "\033[J";
    WriteAll(STDERR_FILENO, text);
    LinesDrawn_ = 0;
}
