#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "program_name.h"
#include "terminal.h"

namespace {

// Enough for the eye, and it keeps an unpaced upload (hundreds of sectors in
// a fraction of a second) from spending its time redrawing.
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kMinBarWidth = 10;   // narrower says nothing the percentage does not
constexpr std::size_t kDefaultTerminalWidth = 80;
// Columns a progress line leaves free at the end of its row: one, so that it
// never wraps (which would break the cursor arithmetic of the redraw), and
// two for the "^C" that the terminal echoes after it on Ctrl-C.
constexpr std::size_t kFreeColumns = 3;
// The rate needs a little history before it means anything.
constexpr double kRateAfterSeconds = 0.2;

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
    const long total = static_cast<long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// The non-empty ones of `parts`, two blanks between them.
std::string Joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts) {
        if (part.empty())
            continue;
        if (!text.empty())
            text += "  ";
        text += part;
    }
    return text;
}

// `label` and the first of `texts` (widest first) that fits with it in
// `columns`. Where none does, the last with as much of the label as fits
// (its end marked by "…"), and only where that alone is too wide, the last
// cut.
std::string Fitted(std::string_view label, const std::vector<std::string>& texts, std::size_t columns)
{
    const std::size_t labelLength = Utf8Length(label);
    for (const std::string& text : texts) {
        if (labelLength + Utf8Length(text) <= columns)
            return std::string(label) + text;
    }
    const std::string& last = texts.back();
    const std::size_t length = Utf8Length(last);
    if (length >= columns)
        return std::string(Utf8Prefix(last, columns));
    // A name needs a blank after it, and one character and "…" to be told apart.
    std::string_view name = label.substr(0, label.find_last_not_of(' ') + 1);
    const std::size_t room = columns - length;
    if (name.empty() || room < 3)
        return last;
    std::string shortened(Utf8Prefix(name, room - 2));
    shortened += "\u2026 ";
    return shortened + last;
}

} // namespace

std::string ProgressLine(std::string_view label, const TProgressFigures& figures, std::size_t columns)
{
    const double fraction =
        figures.BytesTotal == 0
            ? 0.0
            : std::min(1.0, static_cast<double>(figures.BytesQueued) / static_cast<double>(figures.BytesTotal));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "%zu/%zu B", figures.BytesQueued, figures.BytesTotal);
    std::string rate;
    std::string left;
    if (figures.BytesPerSecond > 0.0) {
        rate = FormatRate(figures.BytesPerSecond);
        const std::size_t rest = figures.BytesTotal - std::min(figures.BytesQueued, figures.BytesTotal);
        left = FormatDuration(static_cast<double>(rest) / figures.BytesPerSecond) + " left";
    }

    std::vector<std::string> texts;
    const std::string numbers = Joined({percent, bytes, rate, left});
    for (std::size_t width = kBarWidth; width >= kMinBarWidth; --width) {
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
        std::string bar = "[";
        bar.append(filled, '#');
        bar.append(width - filled, '.');
        texts.push_back(bar + "] " + numbers);
    }
    texts.push_back(numbers);
    texts.push_back(Joined({percent, bytes, left}));
    texts.push_back(Joined({percent, left}));
    return Fitted(label, texts, columns);
}

std::string ContactLine(std::string_view label, int attempt, int attempts, double secondsLeft, std::size_t columns)
{
    const std::string count = std::to_string(attempt);
    const std::string of = std::to_string(attempts);
    const std::string left = FormatDuration(secondsLeft) + " left";
    return Fitted(label,
                  {"no answer yet: attempt " + count + " of " + of + ", " + left,
                   "attempt " + count + " of " + of + ", " + left, count + "/" + of + ", " + left, left},
                  columns);
}

std::size_t RowsAboveCursor(const std::vector<std::size_t>& lengths, std::size_t width)
{
    if (lengths.empty() || width == 0)
        return 0;
    // A line that fills its last row exactly leaves the cursor on that row.
    const auto rows = [width](std::size_t length) { return length == 0 ? 1 : (length + width - 1) / width; };
    std::size_t above = rows(lengths.back()) - 1;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
        above += rows(lengths[i]);
    return above;
}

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
    settings.ErrorsOnTerminal = IsTerminal(TStdStream::Err);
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
        text.append(kProgram).append(": ").append(message).append("\n");

    const std::lock_guard lock(Mutex_);
    const bool redraw = LinesDrawn_ > 0;
    if (redraw) {
        Erase();
    } else if (Settings_.ErrorsOnTerminal) {
        // Every line this tool writes ends in a line break, so the cursor
        // stands at the start of an empty row - unless the terminal echoed
        // something there since, such as the "^C" of the Ctrl-C that makes
        // the verdicts and the summary come: they start the row all the same,
        // over the echo.
        std::string fromRowStart(1, '\r');
        fromRowStart.append(text);
        text.swap(fromRowStart);
    }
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
    // The first figures replace the word of the contact at once: a redraw put
    // off by the interval would leave it under the log's "Verbindung mit
    // Vessaro" until the first sector is acknowledged.
    const bool first = !s.Started || !s.Status.empty() || s.ContactAttempt != 0;
    if (!s.Started) {
        s.Started = true;
        s.StartTime = TClock::now();
    }
    s.Status.clear();
    s.ContactAttempt = 0;
    s.Progress = progress;
    Draw(first || (progress.BytesTotal != 0 && progress.BytesQueued >= progress.BytesTotal));
}

void TConsole::ContactAttempt(std::size_t slot, int attempt, int attempts, std::chrono::milliseconds perAttempt)
{
    const std::lock_guard lock(Mutex_);
    if (slot >= Slots_.size())
        return;
    TSlot& s = Slots_[slot];
    s.ContactAttempt = attempt;
    s.ContactAttempts = attempts;
    s.PerAttempt = perAttempt;
    s.LastRequest = TClock::now();
    // The first request: the word of the contact says enough for now.
    if (attempt >= 2)
        Draw(attempt == 2);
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
    Slots_[slot].ContactAttempt = 0;
    Draw(true);
}

void TConsole::EndProgress()
{
    const std::lock_guard lock(Mutex_);
    if (LinesDrawn_ > 0)
        Erase();
    Slots_.clear();
}

std::string TConsole::RenderLine(const TSlot& slot, TClock::time_point now, std::size_t columns) const
{
    const std::string label = slot.Name.empty() ? std::string() : PadRight(slot.Name, NameWidth_ + 2);
    if (slot.ContactAttempt >= 2) {
        // The attempt on its way and those after it, less what has passed.
        const double left =
            std::chrono::duration<double>(slot.PerAttempt).count() *
                static_cast<double>(slot.ContactAttempts - slot.ContactAttempt + 1) -
            std::chrono::duration<double>(now - slot.LastRequest).count();
        return ContactLine(label, slot.ContactAttempt, slot.ContactAttempts, left, columns);
    }
    if (!slot.Status.empty() || !slot.Started || slot.Progress.BytesTotal == 0)
        return std::string(Utf8Prefix(label + slot.Status, columns));

    const auto& p = slot.Progress;
    TProgressFigures figures{p.BytesQueued, p.BytesTotal, 0.0};
    const double seconds = std::chrono::duration<double>(now - slot.StartTime).count();
    if (seconds > kRateAfterSeconds && p.BytesQueued > 0)
        figures.BytesPerSecond = static_cast<double>(p.BytesQueued) / seconds;
    return ProgressLine(label, figures, columns);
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

    // Read anew for every redraw: a resize shows at the next one.
    const std::size_t width = TerminalWidth();
    const std::size_t columns = width > kFreeColumns ? width - kFreeColumns : 1;
    // The cursor rests at the end of the block's last line: go back to the
    // start of its first line and write every line afresh.
    std::string text = BackToBlockStart(width);
    if (LinesDrawn_ > 0 && RowsAboveCursor(DrawnLengths_, width) != LinesDrawn_ - 1) {
        // Rows that a narrower terminal wrapped the old lines into would be
        // left below the new ones: cleared first.
        text += "\033[J";
    }
    std::vector<std::size_t> lengths;
    bool first = true;
    for (const TSlot& slot : Slots_) {
        if (!slot.Shown)
            continue;
        if (!first)
            text += '\n';
        first = false;
        const std::string line = RenderLine(slot, now, columns);
        text += "\033[K";
        text += line;
        lengths.push_back(Utf8Length(line));
    }
    // Fewer lines than last time: the surplus is cleared below the block.
    if (shown < LinesDrawn_)
        text += "\033[J";
    WriteAll(STDERR_FILENO, text);
    LinesDrawn_ = shown;
    DrawnLengths_ = std::move(lengths);
}

std::string TConsole::BackToBlockStart(std::size_t width) const
{
    std::string text = "\r";
    // On a terminal that has become narrower since, the lines drawn last
    // may take more rows than one each.
    if (const std::size_t above = RowsAboveCursor(DrawnLengths_, width); above > 0)
        text += "\033[" + std::to_string(above) + "A";
    return text;
}

void TConsole::Erase()
{
    std::string text = BackToBlockStart(TerminalWidth());
    text += "\033[J";
    WriteAll(STDERR_FILENO, text);
    LinesDrawn_ = 0;
    DrawnLengths_.clear();
}
