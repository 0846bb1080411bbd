// The flasher's output: log lines on stdout, errors on stderr and, on a
// terminal, one progress line per device redrawn in place on stderr. Every
// call may come from any device's thread; each line is written whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_protocol.h"

class TConsole {
public:
    struct TSettings {
        bool Quiet = false;            // errors (and verdicts of failed devices) only
        bool ShowProgress = false;     // stderr is a terminal
        bool SharedTerminal = false;   // stdout goes to the same terminal as the progress
        bool FoldSectorLines = false;  // the progress bar stands in for the "Sektor NNN OK" lines
        bool LogLines = true;          // the devices' log lines on stdout (a station prints them with -v only)
        bool ErrorsOnTerminal = false; // stderr is a terminal (also with Quiet)
    };

    explicit TConsole(TSettings settings);
    ~TConsole();
    TConsole(const TConsole&) = delete;
    TConsole& operator=(const TConsole&) = delete;

    // Settings for this process's own stdout and stderr. The sector lines
    // are folded into the bar when stdout is the very terminal the bar is
    // drawn on, unless `verbose`.
    static TSettings ForThisProcess(bool quiet, bool verbose = false);

    bool Quiet() const { return Settings_.Quiet; }

    // One log line; `prefix` (a device's short name) may be empty.
    void Log(std::string_view prefix, std::string_view line);
    // The log line of an acknowledged sector: nothing where the progress bar
    // stands in for it, else as Log.
    void LogSectorOk(std::string_view prefix, std::string_view line);
    // "vessaro-flash: " + message, on stderr.
    void Error(std::string_view message);
    // Lines that belong together (a verdict and its hint), each as Error
    // writes it, in one write so that other devices' lines stay out of them.
    void Errors(const std::vector<std::string>& messages);
    // Text as it is, on stdout (the summary). Nothing when quiet.
    void Print(std::string_view text);

    // One progress line per name, in this order (a single empty name: no label).
    void StartProgress(std::vector<std::string> names);
    void UpdateProgress(std::size_t slot, const TTransferProgress& progress);
    // A station's devices come and go: a line added to those shown, and
    // removed again; a removed line's slot may be handed out anew.
    std::size_t AddProgress(std::string name);
    void RemoveProgress(std::size_t slot);
    // Replaces the slot's bar with a word ("Verbindungsaufnahme", the outcome).
    void SetStatus(std::size_t slot, std::string_view status);
    // The contact request `attempt` (from 1) of `attempts` is on its way,
    // each taking `perAttempt`: from the second on, the slot counts them and
    // the time left.
    void ContactAttempt(std::size_t slot, int attempt, int attempts, std::chrono::milliseconds perAttempt);
    // Removes the progress lines from the terminal.
    void EndProgress();

private:
    using TClock = std::chrono::steady_clock;
    struct TSlot {
        std::string Name;
        std::string Status;
        bool Started = false;
        bool Shown = true;
        TClock::time_point StartTime;
        TTransferProgress Progress;
        // Before contact: the request on its way (0: none), of how many, how
        // long each takes, and when the last went out.
        int ContactAttempt = 0;
        int ContactAttempts = 0;
        std::chrono::milliseconds PerAttempt{0};
        TClock::time_point LastRequest;
    };

    std::string RenderLine(const TSlot& slot, TClock::time_point now, std::size_t columns) const;
    void Draw(bool force);   // with Mutex_ held
    void Erase();            // with Mutex_ held
    // "\r" and the cursor up to the first row of the block drawn last, on
    // a terminal `width` columns wide now.
    std::string BackToBlockStart(std::size_t width) const;   // with Mutex_ held

    const TSettings Settings_;
    std::mutex Mutex_;
    std::vector<TSlot> Slots_;
    std::size_t NameWidth_ = 0;
    std::size_t LinesDrawn_ = 0;
    std::vector<std::size_t> DrawnLengths_;   // the characters of each of those lines
    TClock::time_point LastDraw_{};
};

// What a transfer's progress line says. The rate and the time left come
// once the rate means something.
struct TProgressFigures {
    std::size_t BytesQueued = 0;
    std::size_t BytesTotal = 0;
    double BytesPerSecond = 0.0;   // 0: not known yet
};

// A progress line in at most `columns` characters: `label` (a device's name,
// padded; may be empty), then the bar, the percentage, the bytes, the rate and
// the time left. Where that is too wide, the graphic narrows and goes first,
// then the rate, then the bytes; the percentage and the time left stay, and
// the label is shortened for them. Only where they alone do not fit (about 15
// columns) is the line cut.
std::string ProgressLine(std::string_view label, const TProgressFigures& figures, std::size_t columns);

// The status line while the device has not answered: "no answer yet:
// attempt 312 of 1000, 1:15 left", in fewer words where that does not fit.
std::string ContactLine(std::string_view label, int attempt, int attempts, double secondsLeft, std::size_t columns);

// How many rows above the cursor the first of the lines drawn last starts,
// with lines of `lengths` characters and the cursor at the end of the last:
// at the terminal's present `width`, which rewraps lines that a resize made
// too long for it.
std::size_t RowsAboveCursor(const std::vector<std::size_t>& lengths, std::size_t width);

// Length of `text` in characters, counting a UTF-8 sequence as one.
std::size_t Utf8Length(std::string_view text);

// Pads `text` with blanks to `width` characters, counting UTF-8 sequences
// as one character each.
std::string PadRight(std::string_view text, std::size_t width);
